/*
 * Turns a link from the command line or a later launch into a dial command for the panel page.
 * dialNumber() checks and reduces the text without touching the controller; dialLink() then needs
 * a connected page whose call state grants dialling, and reports the reason when a step fails. A
 * link given at start goes through dialWhenReady(), which polls on a background task before taking
 * the same path, while onLaunchLine() sorts the lines of later launches.
 */
#include "app/dial.hpp"

#include <algorithm>
#include <cctype>

#include "app/call_window.hpp"
#include "app/names.hpp"
#include "app/problems.hpp"
#include "app/tray.hpp"
#include "app/tray_note.hpp"
#include "bridge/readers.hpp"
#include "util/log.hpp"

namespace dovrel::app {

namespace {

constexpr std::string_view kSchemes[] = {"tel:", "callto:", "sip:"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%" with its two hex digits: "%2B" gives 2 * 16 + 11 = 43, a "+". A cut-off or
// non-hex code fails the whole link. A plain "+" stays a plus sign, as numbers need it.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return fail("bağlantıda bozuk % kodu");
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("bağlantıda bozuk % kodu");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// What a number dials: digits, "+", "*" and "#".
bool numberSign(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#';
}

// What a number is only written with: the visual separators of tel: links, and spaces.
bool separator(char c) {
  return c == '-' || c == '.' || c == '(' || c == ')' || c == ' ';
}

}  // namespace

bool isDialLink(std::string_view arg) {
  // Eight characters cover the longest scheme, "callto:" with seven, so a long argument is not
  // lowercased whole.
  const std::string l = lower(arg.substr(0, 8));
  return std::any_of(std::begin(kSchemes), std::end(kSchemes),
                     [&](std::string_view s) { return l.starts_with(s); });
}

Result<std::string> dialNumber(std::string_view link) {
  if (link.size() > kMaxDialLink)
    return fail("bağlantı " + std::to_string(kMaxDialLink) + " bayttan uzun");
  if (!isDialLink(link)) return fail("tel:, callto: ya da sip: bağlantısı değil");
  // One line of text: a line break or another control character makes it no link.
  if (std::any_of(link.begin(), link.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return fail("bağlantıda satır sonu ya da denetim karakteri var");
  // isDialLink() has matched a scheme, so the colon is there.
  const std::string scheme = lower(link.substr(0, link.find(':') + 1));
  std::string_view rest = link.substr(scheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // Cut before decoding, so that an encoded sign stays part of the number: "tel:*21%23" gives
  // "*21#", while a bare "#" ends it. With none of these signs, find_first_of gives npos and
  // substr keeps everything.
  rest = rest.substr(0, rest.find_first_of(";?#"));
  // "sip:12%2D34@host;x=1" is "12%2D34" here, decodes to "12-34" and ends as "1234". Without an
  // "@" the whole rest is kept.
  if (scheme == "sip:") rest = rest.substr(0, rest.find('@'));
  auto decoded = percentDecode(rest);
  if (!decoded) return fail(decoded.error());
  std::string number = *decoded;
  // Checked again because decoding can produce what the raw link did not show, such as a line
  // break from "%0A".
  if (std::any_of(number.begin(), number.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return fail("bağlantıda satır sonu ya da denetim karakteri var");
  if (std::none_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("bağlantıda aranacak numara yok");
  // Digits and what a number is written with, nothing else: a letter or any other sign would
  // dial a number the link does not say.
  if (!std::all_of(number.begin(), number.end(),
                   [](char c) { return numberSign(c) || separator(c); }))
    return fail("bağlantıdaki numarada harf ya da başka bir işaret var");
  std::erase_if(number, [](char c) { return !numberSign(c); });
  // Separators are gone by now, so they do not count towards the limit.
  if (number.size() > kMaxDialNumber) number.resize(kMaxDialNumber);
  if (number.empty()) return fail("bağlantıda aranacak numara yok");
  return number;
}

void dialLink(Desktop& d, const std::string& link) {
  // Tells the operator through the log and the tray note. A refusal with a problem id also raises
  // that problem and clears the other one; a malformed link has no id and leaves both as they
  // were.
  const auto refuse = [&d](const std::string& why, const char* problem = nullptr,
                           const std::string& whatToDo = {}) {
    log::f("tıkla-ara reddedildi: {}", why);
    showNote(d, "Numara aranamadı: " + why, kDialNoteTime);
    if (!problem) return;
    // The last refusal's reason is the one that holds.
    clearProblem(d, problem == kProblemDialNoPanel ? kProblemDialNoRight : kProblemDialNoPanel);
    raiseProblem(d, problem, "Numara aranamadı", "Numara aranamadı: " + why + ". " + whatToDo);
  };
  auto number = dialNumber(link);
  if (!number) return refuse(number.error().text());
  if (!d.hub || !d.hub->PageConnected())
    return refuse("panel bağlı değil", kProblemDialNoPanel,
                  "CRM'de eşleşin; panel açılınca bağlantıya yeniden tıklayın.");
  // May be null while the page is connected but has not reported its calls; that is refused like a
  // missing permission.
  const auto state = d.hub->CallState();
  if (!state || !bridge::flag(*state, "dial"))
    return refuse("panelin arama izni yok", kProblemDialNoRight,
                  "Arama izni için CRM yöneticinize başvurun.");
  // Getting this far shows that neither reason holds any more.
  clearProblem(d, kProblemDialNoPanel);
  clearProblem(d, kProblemDialNoRight);
  log::f("tıkla-ara: {} aranıyor", *number);
  showPopup(d, true);
  d.hub->SendPage(bridge::Msg{
      {"t", "call_cmd"}, {"action", "dial"}, {"id", ""}, {"number", *number}, {"name", ""}});
}

std::string dialLinkArg(const std::vector<std::string>& argv) {
  // Starts at 1 because argv[0] is the program itself.
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (isDialLink(argv[i])) return argv[i];
  return {};
}

void dialWhenReady(Desktop& d, std::string link) {
  // The task owns its copy of the link, and may hold `d` by reference because the controller's
  // destructor waits for its tasks.
  d.spawn([&d, link = std::move(link)] {
    const auto until = std::chrono::steady_clock::now() + kDialStartWait;
    while (!(d.hub && d.hub->PageConnected() && d.hub->CallState()) &&
           std::chrono::steady_clock::now() < until) {
      // Looks again every 200 ms; a stopping controller ends the task without dialling.
      if (d.stop.context().waitFor(std::chrono::milliseconds(200))) return;
    }
    // Also runs when the wait timed out, so that dialLink() tells the operator what is lacking.
    dialLink(d, link);
  });
}

void onLaunchLine(Desktop& d, const std::string& line) {
  if (line == kQuitLaunchLine) {
    log::line("çıkış isteyen bir açılış geldi");
    trayQuit(d);
    return;
  }
  if (!isDialLink(line)) {
    // Logs the size alone, keeping the unknown text out of the log.
    log::f("ikinci açılış reddedildi: tanınmayan satır ({} bayt)", line.size());
    return;
  }
  dialLink(d, line);
}

}  // namespace dovrel::app
