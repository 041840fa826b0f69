// The fixed texts of the file lists; see list_text.h.
#include "lists/list_text.h"

#include "catalog/catalog.h"
#include "xbase/value.h"

namespace quorvel::lists {

namespace {

// The centring width of the master heading.
constexpr int kHeadWidth = 76;

// Right-aligns n in width characters; a number that does not fit comes back as asterisks, as
// 12345678 does in 7. Callers wanting the bare number pass the result through AllTrim.
std::string NumberText(long long n, int width) {
  return runtime::StrNum(static_cast<double>(n), width, 0);
}

}  // namespace

// Only the blank character counts, so tabs and NUL bytes stay; text of nothing but blanks becomes
// empty.
std::string TrimRight(std::string_view s) {
  size_t e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string AllTrim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::string Centred(std::string_view text) {
  const int len = static_cast<int>(text.size());
  // The test keeps the difference from going negative: a length of 78 would give -1, which the
  // cast to size_t below turns into an enormous count.
  const int blanks = len >= kHeadWidth ? 0 : (kHeadWidth - len) / 2;
  std::string out(static_cast<size_t>(blanks), ' ');
  out += text;
  return out;
}

std::string Head2(std::string_view date_text) {
  return Centred("Prepared: " + std::string(date_text));
}

std::string Head3(std::string_view sysname) { return Centred("for: " + TrimRight(sysname)); }

std::string Head4(std::string_view sysphone) { return Centred("At: " + TrimRight(sysphone)); }

std::string Head5(long long record_count) {
  return Centred("List Contains " + AllTrim(NumberText(record_count, 10)) + " Files");
}

std::string PathLine(std::string_view farpath, bool cdserver, std::string_view truedrv) {
  std::string path = TrimRight(farpath);
  // The trailing "\" goes whatever the last character is.
  if (!path.empty()) path.pop_back();
  // truedrv goes in untrimmed, even when the path is empty. "F:\CDROM\DISK1\" with "K" loses its
  // last character, then the "F", and ends as "@K:\CDROM\DISK1".
  if (cdserver) {
    if (!path.empty()) path.erase(0, 1);
    path.insert(0, truedrv);
  }
  return "@" + path;
}

std::string CountLine(long long count) { return ";  Count=" + AllTrim(NumberText(count, 10)); }

// Neither part is trimmed, so level "1 " and area "005" give "1 005.INX", blank included.
std::string AreaListName(std::string_view arealvl, std::string_view fararea) {
  std::string name(arealvl);
  name += fararea;
  name += dispatch::kAreaListExtension;
  return name;
}

void DateColumnInto(std::string_view stored, std::string* out) {
  // Valid as the table's reading of a D field takes it: eight digits,
  // blanks after them, a date of the calendar.
  bool valid = stored.size() >= 8 && stored.find_first_not_of(' ', 8) == std::string_view::npos;
  int v[8] = {};
  // Testing valid first keeps a text shorter than eight bytes from being indexed, and ends the
  // loop at the first non-digit.
  for (size_t i = 0; valid && i < 8; ++i) {
    valid = stored[i] >= '0' && stored[i] <= '9';
    v[i] = stored[i] - '0';
  }
  if (valid) {
    // Digits alone are not enough: "20261301" passes the loop, but month 13 yields an empty date.
    valid = !runtime::DateFromYmd(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5], v[6] * 10 + v[7])
                 .empty();
  }
  if (!valid) {
    out->assign("  -  -  ");
    return;
  }
  // The buffer is reused, so its old text may have any length; all eight positions are then
  // overwritten. "19930315" becomes "03-15-93".
  out->resize(8);
  char* t = out->data();
  t[0] = stored[4], t[1] = stored[5], t[2] = '-', t[3] = stored[6], t[4] = stored[7], t[5] = '-';
  t[6] = stored[2], t[7] = stored[3];
}

std::string BannerTime(std::string_view time_of_day) {
  std::string t(time_of_day.substr(0, 5));
  // A short time is padded, so the field stays 8 columns wide, as the banner's width check
  // assumes.
  t.resize(5, ' ');
  return t + "   ";
}

std::string AreaProgress(std::string_view fararea, std::string_view arealvl,
                         std::string_view fardesc) {
  std::string s = "Processing Area ";
  s += fararea;
  s += '-';
  s += arealvl;
  s += "  *";
  s += TrimRight(fardesc);
  s += '*';
  return s;
}

std::string RecordProgress(long long n) {
  std::string s;
  RecordProgressInto(n, &s);
  return s;
}

// ListRun::ShowRecordNumber counts this text up in place, turning a padding blank into "1" on a
// carry (9 to 10), so the right alignment and blank padding must stay.
void RecordProgressInto(long long n, std::string* out) {
  static constexpr std::string_view kLabel = "Processing record ";
  static constexpr int kWidth = 7;
  out->assign(kLabel);
  if (n < 0 || n > 9999999) {
    out->append(NumberText(n, kWidth));
    return;
  }
  out->append(kWidth, ' ');
  size_t pos = out->size();
  // Digits are filled in from the right; testing after the first pass lets 0 print as "0".
  do {
    (*out)[--pos] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
}

}  // namespace quorvel::lists
