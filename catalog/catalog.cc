// The catalogue tables and indexes; see catalog.h.
#include "catalog/catalog.h"

#include <string_view>

#include "basics/ascii.h"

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

// The level and area fields are the first five characters of farea.ndx's
// key and join a catalogue record to its area record, and TRUEDRV is put in
// front of FARPATH as one letter: other widths would break the relation, so
// they are part of the need. FILE_NAME holds a DOS name of 12 characters.
TableNeeds AddConfigNeeds() { return {kConfigTable, {{"QPATH", 'C', 0}}}; }

TableNeeds AddCatalogNeeds() {
  return {kCatalogTable,
          {{"AREA_NO", 'C', 3},
           {"AREALVL", 'C', 2},
           {"FILE_NAME", 'C', 12},
           {"SIZE", 'N', 0},
           {"DATE", 'D', 0},
           {"PUTOL", 'D', 0},
           {"DESCRIP", 'C', 0},
           {"INVISIBLE", 'L', 0},
           {"LAST_ACC", 'D', 0},
           {"XEND", 'L', 0}}};
}

TableNeeds ListConfigNeeds() { return {kConfigTable, {{"SYSNAME", 'C', 0}, {"SYSPHONE", 'C', 0}}}; }

TableNeeds ListCatalogNeeds() {
  return {kCatalogTable,
          {{"AREA_NO", 'C', 3},
           {"AREALVL", 'C', 2},
           {"FILE_NAME", 'C', 12},
           {"SIZE", 'N', 0},
           {"DATE", 'D', 0},
           {"DESCRIP", 'C', 0},
           {"INVISIBLE", 'L', 0},
           {"OFFLINE", 'L', 0}}};
}

TableNeeds AreaNeeds() {
  return {kAreaTable,
          {{"FARAREA", 'C', 3},
           {"AREALVL", 'C', 2},
           {"DIRNAME", 'C', 0},
           {"FARPATH", 'C', 0},
           {"FARDESC", 'C', 0},
           {"CD", 'L', 0},
           {"CDSERVER", 'L', 0},
           {"TRUEDRV", 'C', 1}}};
}

std::vector<std::string> TemporaryFileNames() {
  std::vector<std::string> names;
  for (const IndexDef& def : kAllIndexes) names.push_back(runtime::IndexBuildTempName(def.file));
  names.emplace_back(kExtTempFile);
  return names;
}

bool IsListTempName(std::string_view name) {
  for (const char* suffix : kListTempSuffixes) {
    const size_t n = std::string_view(suffix).size();
    if (name.size() > n && runtime::AsciiEqualIgnoreCase(name.substr(name.size() - n), suffix)) return true;
  }
  return false;
}

int RemoveLeftoverTempFiles(runtime::Env* env, const std::string& dir) {
  int removed = 0;
  for (const std::string& name : TemporaryFileNames()) {
    const std::string path = dir + name;
    if (env->FileExists(path) && env->RemoveFile(path).ok()) ++removed;
  }
  // The lists' temporaries carry the list's own name (MAST.INX.tmp,
  // 01005.INX.tmp, MAST.JSON.tmp...), so they are found by their ending;
  // only those are kept of the listing, and removed once it is read.
  std::vector<std::string> found;
  (void)env->VisitFiles(dir.empty() ? "." : dir, [&](const runtime::DirFile& f) {
    if (IsListTempName(f.name)) found.push_back(f.name);
  });
  for (const std::string& name : found) {
    if (env->RemoveFile(dir + name).ok()) ++removed;
  }
  return removed;
}

void RemoveLeftoversOfKilledRuns(const std::string& workdir) {
  runtime::Env* env = runtime::DefaultEnv();
  RemoveLeftoverTempFiles(env, "");
  if (!workdir.empty() && !env->SameDirectory(workdir, ".")) RemoveLeftoverTempFiles(env, workdir);
}

namespace {

const char* TypeName(char type) {
  switch (type) {
    case 'C': return "character";
    case 'N': return "numeric";
    case 'D': return "date";
    case 'L': return "logical";
    case 'M': return "memo";
    default: return "unknown";
  }
}

}  // namespace

runtime::Status CheckFields(const runtime::WorkAreas& wa, const TableNeeds& needs) {
  const std::vector<FieldSpec> fields = wa.fields();
  const std::string file = std::string(needs.table) + ".dbf";
  for (const FieldNeed& need : needs.fields) {
    const int i = wa.FieldIndex(need.name);
    if (i < 0 || static_cast<size_t>(i) >= fields.size()) {
      return runtime::Status::Corruption(file + ": no field " + need.name);
    }
    const FieldSpec& f = fields[static_cast<size_t>(i)];
    if (need.type != 0 && f.type != need.type) {
      return runtime::Status::Corruption(file + ": field " + need.name + " is " + TypeName(f.type) + ", not " +
                                         TypeName(need.type));
    }
    if (need.width != 0 && f.length != need.width) {
      return runtime::Status::Corruption(file + ": field " + need.name + " has width " +
                                         std::to_string(f.length) + ", not " + std::to_string(need.width));
    }
  }
  return runtime::Status::OK();
}

}  // namespace quorvel::dispatch
