/*
 * Places a whole command line on the risk ladder in three stages. First, a table of whole-line
 * patterns jumps straight to "system". Next, each simple command from split_commands is judged by
 * _simple, and the verdicts are folded with Risk::merge. Last, a payment check lifts an "outbound"
 * verdict to "money". Input is first repaired to valid UTF-8, so the patterns and the splitter
 * always see well-formed text. assess_depth runs only the middle stage, at a given depth.
 */
#include <array>

#include "guard/guard.h"
#include "guard/pattern.h"
#include "util/text.h"

namespace pellora::guard {
namespace {

// The limit passed to utf8_prefix when the line itself becomes a warning's target.
constexpr std::size_t WARNING_TARGET_LENGTH = 60;

struct Warning {
  Pattern pattern;
  std::string_view reason;
};

// Whole-line checks; each hit makes the line "system".
constinit const std::array<Warning, 10> WARNINGS{{
    {Pattern("disk", R"re(\bmkfs\b|\bdd\s+(if|of)=|\bdiskpart\b|\bformat\s+[a-z]:)re",
             Pattern::CASELESS),
     "disk-level operation"},
    {Pattern("block device", R"re(>\s*/dev/(sd|nvme|mmcblk|block))re", Pattern::SENSITIVE),
     "writes to a block device"},
    {Pattern("power", R"re(\b(shutdown|reboot|halt|poweroff|Restart-Computer|Stop-Computer)\b)re",
             Pattern::CASELESS),
     "system-level command"},
    {Pattern("chmod", R"re(\bchmod\s+(-R\s+)?(777|a\+rwx)\b|\bchmod\s+-R\s+.*\s/(\s|$))re",
             Pattern::SENSITIVE),
     "world-writable permissions"},
    {Pattern("force push",
             R"re(\bgit\s+push\b[^;&|]*(--force\b|\s-f\b|--force-with-lease|\s\+\S))re",
             Pattern::SENSITIVE),
     "force push"},
    {Pattern("fork bomb", R"re(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)re", Pattern::SENSITIVE),
     "fork bomb"},
    {Pattern(
         "download to shell",
         R"re(\b(curl|wget|iwr|irm|Invoke-WebRequest|Invoke-RestMethod)\b[^|]*\|\s*(sudo\s+)?(ba|z|a|da)?sh\b|\|\s*iex\b|Invoke-Expression)re",
         Pattern::CASELESS),
     "pipes a download into a shell"},
    {Pattern("download to interpreter", R"re(\b(curl|wget)\b[^|]*\|\s*(python3?|perl|node)\b)re",
             Pattern::SENSITIVE),
     "pipes a download into an interpreter"},
    {Pattern(
         "services",
         R"re(\b(launchctl|systemctl)\s+(disable|mask|stop)\b|\breg\s+(add|delete)\b|\bdefaults\s+write\b)re",
         Pattern::CASELESS),
     "changes system services or settings"},
    {Pattern(
         "root removal",
         R"re(\b(rm|Remove-Item|rmdir|rd|del)\b\s+.*(-rf?|-fr|-Recurse|/s)\b.*\s(/|~|\$HOME|%USERPROFILE%|[A-Za-z]:\\)\s*$)re",
         Pattern::CASELESS),
     "removes a whole tree at the root of the user's world"},
}};

// Searched over the whole line, not one part. If a line's parts rank outbound, a payment word
// anywhere in it, such as "checkout" in a URL, lifts the verdict to money.
constinit const Pattern MONEY_WORDS(
    "MONEY_WORDS",
    R"re((\bpay\b|payment|checkout|purchase|\border\b|transfer|alipay|wxpay|wechatpay|weixin.?pay|stripe|paypal|billing|subscribe|topup|top-up|recharge|refund|支付|付款|下单|转账|充值|购买|结算|退款))re",
    Pattern::CASELESS);

// Text from outside may hold any bytes; it is judged with U+FFFD in place of invalid ones.
std::string_view as_valid_utf8(std::string_view text, std::string& storage) {
  // Valid text is returned as a view with no copy. storage is filled only when a repair is needed,
  // and it must outlive the returned view.
  if (util::is_valid_utf8(text)) return text;
  storage = util::valid_utf8(text);
  return storage;
}

Risk judge_parts(std::string_view text, int depth) {
  Risk result;
  // The fold starts from safe. For parts judged safe, destructive, destructive, the first
  // destructive verdict is kept, with its reason and target.
  for (const std::string& part : split_commands(text)) result = result.merge(_simple(part, depth));
  return result;
}

}  // namespace

Risk assess(const std::optional<std::string_view>& command) {
  std::string storage;
  // An absent command counts as empty; trimming happens after the repair, on the valid text.
  std::string_view line = util::trim(as_valid_utf8(command.value_or(""), storage));
  // A blank line is safe without running any check.
  if (line.empty()) return Risk();
  for (const Warning& warning : WARNINGS) {
    // The first warning decides: all share one rank, and no simple command reaches it.
    if (warning.pattern.search(line)) {
      // The target is the line itself, shortened, since a whole-line pattern names no single word.
      return Risk(std::string(SYSTEM), std::string(warning.reason),
                  std::string(util::utf8_prefix(line, WARNING_TARGET_LENGTH)));
    }
  }
  Risk result = judge_parts(line, 0);
  // The money verdict keeps the outbound target and prefixes its reason, so a reason R becomes
  // "looks like a payment: R".
  if (result.level() == OUTBOUND && MONEY_WORDS.search(line)) {
    return Risk(std::string(MONEY), "looks like a payment: " + result.reason(), result.target());
  }
  return result;
}

Risk assess_depth(std::string_view command, int depth) {
  // storage lives in this frame until judge_parts returns, which keeps a repaired view valid.
  std::string storage;
  return judge_parts(as_valid_utf8(command, storage), depth);
}

}  // namespace pellora::guard
