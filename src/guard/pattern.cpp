#include "guard/pattern.h"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "util/log.h"

namespace pellora::guard {
namespace {

// Backtracking steps allowed per search: far above what a real command line needs (a recursive
// rm with thousands of files stays well below), low enough that a crafted 100 KB line is decided
// in tens of milliseconds.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 1024 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  return length < 0 ? "PCRE2 error " + std::to_string(code)
                    : std::string(reinterpret_cast<const char*>(buffer), length);
}

// Match data and JIT stacks must not be shared between threads; each thread keeps its own.
class ThreadState {
 public:
  ThreadState()
      : data_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr)) {
    if (data_ == nullptr || context_ == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(context_, MATCH_LIMIT);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~ThreadState() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  pcre2_match_data* data() const { return data_; }
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

const pcre2_code* Pattern::code() const {
  std::call_once(compiled_, [this] {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) throw std::bad_alloc();
    // "." then stops at a line feed only, and "$" also matches before a final line feed.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (case_ == CASELESS) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(),
                                     options, &error, &offset, context.get());
    if (code == nullptr) {
      throw std::logic_error("pattern " + std::string(name_) + " does not compile at " +
                             std::to_string(offset) + ": " + error_text(error));
    }
    // Without JIT support the interpreter does the same work, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = code;
  });
  return code_;
}

bool Pattern::search(std::string_view subject) const {
  ThreadState& state = thread_state();
  static constexpr char empty[] = "";
  const char* start = subject.empty() ? empty : subject.data();
  int result = pcre2_match(code(), reinterpret_cast<PCRE2_SPTR>(start), subject.size(), 0, 0,
                           state.data(), state.context());
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  util::agent_log().warn("command check {} undecided on {} bytes ({}); counted as a match", name_,
                         subject.size(), error_text(result));
  return true;
}

}  // namespace pellora::guard
