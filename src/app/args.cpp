/*
 * Reduces the argument vector to one action and, when that action is not to run, prints the answer
 * and gives the exit status. The reader and the help text work from the same option table, so an
 * entry added there is accepted and listed together. The flag, process id and web engine lookups
 * scan the raw vector themselves and need no earlier parse. No state is kept between calls.
 */
#include "app/args.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace dovrel::app {
namespace {

// A positive process id written as a decimal integer with an optional sign. A negative or
// zero number parses but names no process.
bool parsePid(std::string_view s, int& out) {
  // The sign is taken off by hand because from_chars accepts no leading plus, and no minus for an
  // unsigned type.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Also rejects a second sign, as in "+-5", and trailing text, as in "12a".
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // With only digits left, this fails just for numbers too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // Checked before the narrowing cast: with a 32-bit int, 2147483647 passes and 2147483648 does
  // not. `out` is written only on success.
  if (negative || v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

// The options, in the order the help lists them.
struct Option {
  std::string_view name;
  std::string_view value;  // the name of its value in the help, empty for a flag
  std::string_view help;
};
// "--help" must stay first, since findOption answers "-h" with entry 0.
constexpr Option kOptions[] = {
    {"--help", "", "bu yardımı gösterir ve çıkar (kısası: -h)"},
    {"--version", "", "sürümü gösterir ve çıkar"},
    {"--show-panel", "", "çalışan Dovrel'in panel penceresini gösterir"},
    {"--quit", "", "çalışan Dovrel'i kapatır"},
    {"--installed", "", "oturum açılışında başlatmayı açar (kurulumdan sonraki açılış verir)"},
    {"--wait-pid", "PID", "PID numaralı süreç bitene dek bekler, en çok 30 saniye"},
};

const Option* findOption(std::string_view arg) {
  if (arg == "-h") return &kOptions[0];
  for (const auto& o : kOptions) {
    if (o.name == arg) return &o;
  }
  return nullptr;
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The size test lets an empty argument or a lone "-" through as plain.
    if (arg.size() < 2 || arg[0] != '-') continue;  // a link, or another plain argument
    // Must come before the lookup: this flag is not in the table and would be refused.
    if (arg == "--webEngineArgs") break;  // the rest is the web engine's own (webEngineArgs)
    const Option* o = findOption(arg);
    if (o == nullptr) return {CommandLine::Action::refuse, arg};
    if (o->name == "--help") return {CommandLine::Action::help, {}};
    // Only recorded, so the scan goes on: "--version --help" gives help, and an unknown option
    // after "--version" is still refused.
    if (o->name == "--version") line.action = CommandLine::Action::version;
    // A value is taken when it is one; "--wait-pid" without a number after it is skipped.
    if (int pid = 0; !o->value.empty() && i + 1 < argv.size() && parsePid(argv[i + 1], pid)) ++i;
  }
  return line;
}

std::string helpText() {
  std::string text =
      "Kullanım: dovrel [SEÇENEK]... [BAĞLANTI]\n"
      "Dovrel operatör paneli: CRM'in operatör paneli, arama penceresi ve tarayıcıdaki CRM\n"
      "sayfalarıyla yerel köprü. Seçeneksiz açılış programı başlatır; program zaten çalışıyorsa\n"
      "panel penceresini gösterir.\n\nSeçenekler:\n";
  for (const auto& o : kOptions) {
    std::string head = std::string(o.name);
    if (!o.value.empty()) head += " " + std::string(o.value);
    // Pads to column 16: "--help" gets 10 spaces, "--wait-pid PID" gets 2. The size test keeps the
    // unsigned subtraction from wrapping.
    text += "  " + head + std::string(head.size() < 16 ? 16 - head.size() : 1, ' ') +
            std::string(o.help) + "\n";
  }
  text +=
      "\nBAĞLANTI: bir tel:, callto: ya da sip: bağlantısı; çalışan Dovrel numarayı panelden\n"
      "arar.\n\n"
      "Dosyalar:\n"
      "  ~/.config/Dovrel/config.json  ayarlar (ilk açılışta yazılır; anahtarları: man dovrel)\n"
      "  /etc/dovrel/config.json       makinenin varsayılanı: kullanıcının config.json'u yokken\n"
      "                                ilk açılış ondan yazılır\n"
      "  ~/.config/Dovrel/dovrel.log   günlük; bir önceki çalışmanınki dovrel.log.1\n"
      "\nÇıkış durumu: 0 başarı, 1 açılış hatası (günlükte ve ekranda), 2 bilinmeyen seçenek.\n";
  return text;
}

int answerCommandLine(const CommandLine& line, std::string_view version, std::FILE* out,
                      std::FILE* err) {
  std::string text;
  std::FILE* to = out;
  int status = 0;
  switch (line.action) {
    case CommandLine::Action::run:
      // Prints nothing and returns 0 just as help does, so the status alone cannot tell a caller
      // whether to start.
      return 0;
    case CommandLine::Action::help:
      text = helpText();
      break;
    case CommandLine::Action::version:
      text = "Dovrel " + std::string(version) + "\n";
      break;
    case CommandLine::Action::refuse:
      text = "bilinmeyen seçenek: " + line.unknown + "\n\n" + helpText();
      to = err;
      status = 2;
      break;
  }
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
  return status;
}

bool hasArg(const std::vector<std::string>& argv, std::string_view flag) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

std::vector<int> waitPids(const std::vector<std::string>& argv) {
  std::vector<int> pids;
  // Written as i + 1 so that an empty vector ends the loop at once; size() - 1 would wrap.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--wait-pid") continue;
    if (int pid = 0; parsePid(argv[i + 1], pid)) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> webEngineArgs(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // When the flag is the last argument, both iterators are the end and the result is empty.
    if (argv[i] == "--webEngineArgs")
      return {argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()};
  }
  return {};
}

}  // namespace dovrel::app
