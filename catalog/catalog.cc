// The catalogue tables and indexes; see catalog.h.
#include "catalog/catalog.h"

#include <string_view>

namespace quorvel::dispatch {

using runtime::FieldSpec;

namespace {

// The index's file name without its extension, as the orders name them.
std::string Order(const IndexDef& ix) {
  const std::string_view file(ix.file);
  return std::string(file.substr(0, file.rfind('.')));
}

}  // namespace

std::vector<std::string> AddCatalogIndexes() {
  return {Order(kFnameIndex), Order(kFareaIndex), Order(kPutolIndex), Order(kDlstatIndex)};
}
std::vector<std::string> ListCatalogIndexes() {
  return {Order(kFareaIndex), Order(kFnameIndex), Order(kPutolIndex), Order(kDlstatIndex)};
}
std::vector<std::string> AreaIndexes() { return {Order(kFarareaIndex)}; }

std::vector<FieldSpec> CatalogFields() {
  return {{"AREA_NO", 'C', 3, 0},  {"AREALVL", 'C', 2, 0},   {"FILE_NAME", 'C', 12, 0},
          {"SIZE", 'N', 10, 0},    {"DATE", 'D', 8, 0},      {"PUTOL", 'D', 8, 0},
          {"DESCRIP", 'C', 45, 0}, {"INVISIBLE", 'L', 1, 0}, {"LAST_ACC", 'D', 8, 0},
          {"XEND", 'L', 1, 0},     {"NO_DLDS", 'N', 6, 0},   {"OFFLINE", 'L', 1, 0}};
}

std::vector<FieldSpec> AreaFields() {
  return {{"FARAREA", 'C', 3, 0},  {"AREALVL", 'C', 2, 0}, {"DIRNAME", 'C', 40, 0},
          {"FARPATH", 'C', 40, 0}, {"FARDESC", 'C', 40, 0}, {"CD", 'L', 1, 0},
          {"CDSERVER", 'L', 1, 0}, {"TRUEDRV", 'C', 1, 0},  {"INSTALLED", 'L', 1, 0}};
}

std::vector<FieldSpec> ConfigFields() {
  return {{"QPATH", 'C', 40, 0}, {"SYSNAME", 'C', 30, 0}, {"SYSPHONE", 'C', 20, 0}};
}

std::vector<FieldSpec> FileopFields() { return {{"OPNAME", 'C', 20, 0}, {"OPAREA", 'C', 3, 0}}; }

}  // namespace quorvel::dispatch
