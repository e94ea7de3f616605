/*
 * Runs sign-in with one-time codes on top of the Store. request_code checks the identifier against
 * the optional invite set, enforces the hourly limit, stores only the SHA-256 of a fresh code, and
 * hands the plain code to CodeDelivery. verify checks the newest unretired code; on a match it
 * retires the code, finds or makes the account, and stores the hash of a new API key. read_invites
 * builds the set the constructor takes, and all times come from the injected clock.
 */
#include "signin.h"

#include <fstream>

#include "log.h"
#include "util/text.h"

namespace pellora::relay {
namespace {

constexpr std::size_t MAX_DEVICE_LABEL = 200;
constexpr Seconds HOUR = 3600;

}  // namespace

std::set<std::string> read_invites(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::set<std::string> invited;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Trimming first means lines holding only spaces, and indented comment lines, are skipped as
    // well.
    const std::string_view text = util::trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    const auto identifier = parse_identifier(text);
    if (!identifier) {
      throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                               ": neither an e-mail address nor a phone number");
    }
    // The normal text is stored, which is the same form _identifier looks up in invited_.
    invited.insert(identifier->text);
  }
  return invited;
}

SignIn::SignIn(Store& store, CodeDelivery& delivery, std::optional<std::set<std::string>> invited,
               Clock clock)
    : store_(store), delivery_(delivery), invited_(std::move(invited)), clock_(std::move(clock)) {}

Seconds SignIn::_now() const {
  // Truncates the clock to whole seconds since its epoch, the unit of the Store's created and
  // expires columns.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Identifier SignIn::_identifier(const json::object& body) const {
  const auto* given = body.if_contains("identifier");
  // A missing or non-string field becomes nullopt, so it gets the same 400 as an unparsable
  // identifier.
  const auto identifier =
      given != nullptr && given->is_string() ? parse_identifier(given->as_string()) : std::nullopt;
  if (!identifier) {
    throw ApiError(400, "bad_identifier", "enter a mobile number or an e-mail address");
  }
  // An invite set that is present but empty refuses everyone; only an absent set lets everyone in.
  if (invited_ && !invited_->contains(identifier->text)) {
    throw ApiError(403, "not_invited", "this relay is private; that identifier is not on its list");
  }
  return *identifier;
}

void SignIn::request_code(const json::object& body,
                          std::function<void(std::optional<ApiError>)> done) {
  const Identifier identifier = _identifier(body);
  const Seconds now = _now();
  store_.forget_codes_before(now - HOUR);
  // Retired codes still count, so failed deliveries use up the limit too; with CODES_PER_HOUR 5,
  // the sixth request within 3600 s gets 429.
  if (store_.codes_since(identifier.text, now - HOUR) >= CODES_PER_HOUR) {
    throw ApiError(429, "code_too_often", "too many codes were sent; wait a few minutes");
  }
  const std::string code = new_code();
  // A code made at now = 1000 expires at 1600, and verify refuses it once _now() reaches 1600.
  const Seconds expires = now + std::chrono::seconds(CODE_VALIDITY).count();
  store_.add_code(identifier.text, sha256(code), now, expires, CODE_TRIES);
  // Reads back the row just inserted to learn its id, which is the highest unretired id for this
  // identifier.
  const auto pending = store_.latest_code(identifier.text);
  relay_log().info("sign-in code requested for {}", identifier.hint);
  delivery_.deliver(identifier.text, code,
                    [this, done = std::move(done), id = pending->id](bool sent) {
                      if (sent) return done(std::nullopt);
                      // A code nobody received must not stay usable.
                      store_.retire_code(id);
                      done(ApiError(502, "send_failed", "the code could not be sent"));
                    });
}

SignIn::Verified SignIn::verify(const json::object& body) {
  const Identifier identifier = _identifier(body);
  const std::string code = util::as_text(body, "code");
  // Only the newest unretired code is checked, so requesting a new code makes older pending codes
  // unusable.
  auto pending = store_.latest_code(identifier.text);
  if (!pending) {
    throw ApiError(410, "code_expired", "no code is waiting for this identifier; ask for one");
  }
  if (pending->expires <= _now()) {
    store_.retire_code(pending->id);
    throw ApiError(410, "code_expired", "the code has expired; ask for a new one");
  }
  // Five wrong codes bring tries_left from 5 to 0, so a sixth attempt lands here even if it is
  // right.
  if (pending->tries_left <= 0) {
    store_.retire_code(pending->id);
    throw ApiError(410, "code_expired", "too many wrong tries; ask for a new code");
  }
  if (!same_digest(sha256(code), pending->hash)) {
    store_.spend_try(pending->id);
    throw ApiError(400, "code_wrong", "that code is not right");
  }
  // The code is retired before the key is made, so the same code cannot sign in a second device.
  store_.retire_code(pending->id);
  const std::int64_t account = store_.account_for(identifier, _now());
  const ApiKey key = new_api_key();
  // Only the hash of the key is stored; the plain text is returned this once.
  const std::string label(
      util::utf8_prefix(util::valid_utf8(util::as_text(body, "device")), MAX_DEVICE_LABEL));
  store_.add_key(key.id, account, sha256(key.text), label, _now());
  relay_log().info("{} signed in a device", identifier.hint);
  return Verified{account, key.text};
}

}  // namespace pellora::relay
