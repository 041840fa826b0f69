// /ADD: imports the DIR file of every area into the catalogue.
#pragma once

namespace quorvel::import {

// The command procedure; returns true. Ends the program itself when the
// configuration is incomplete or QVEXT.TXT cannot be opened.
bool QVADD();

}  // namespace quorvel::import
