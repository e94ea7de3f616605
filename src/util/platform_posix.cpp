/*
 * Reports system and user facts from uname, gethostname, environment variables and the password
 * database, falling back to the next source when one is empty or fails.
 */
#include "util/platform.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pellora::util {
namespace {

utsname uname_facts() {
  // Zero-initialised, so if uname fails each field reads as an empty string.
  utsname facts{};
  ::uname(&facts);
  return facts;
}

const passwd* user_entry() {
  // Looked up once and cached. getpwuid can return null, which the callers check.
  static const passwd* entry = ::getpwuid(::getuid());
  return entry;
}

}  // namespace

std::string system_name() { return uname_facts().sysname; }
std::string system_release() { return uname_facts().release; }
std::string machine() { return uname_facts().machine; }

std::string host_name() {
  std::vector<char> name(256, '\0');
  // Passing size - 1 keeps the last byte zero, so even a truncated name ends with a terminator.
  if (::gethostname(name.data(), name.size() - 1) != 0) return uname_facts().nodename;
  return name.data();
}

std::string user_name() {
  // An environment variable counts only when it is set and non-empty.
  if (const char* login = std::getenv("LOGNAME"); login && *login) return login;
  if (const char* user = std::getenv("USER"); user && *user) return user;
  const passwd* entry = user_entry();
  return entry ? entry->pw_name : "";
}

std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const passwd* entry = user_entry();
  return entry ? entry->pw_dir : "/";
}

}  // namespace pellora::util
