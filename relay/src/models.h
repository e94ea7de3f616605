#pragma once

// The models the relay offers, as account answers list them: {"id", "architecture":
// {"output_modalities": [...]}, "pellora": {"recommended": bool}}, exactly one recommended.
// Given by hand, or fetched from the upstream's model list at start and every ten minutes.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "upstream.h"
#include "util/json.h"

namespace pellora::relay {

namespace json = boost::json;

class ModelCatalogue {
 public:
  ModelCatalogue(Upstream& upstream, const std::vector<std::string>& by_hand, Clock clock);

  // Runs `then` once the first fetch has ended (at once when it has; with models given by hand
  // or without an upstream there is none). Starts a refresh when the list has gone stale.
  void when_ready(std::function<void()> then);

  const json::array& records() const { return records_; }
  // Whether a chat may use this model. With no list known (the upstream's list could not be
  // fetched), the upstream judges the model itself.
  bool offers(std::string_view id) const;

 private:
  void _fetch();
  void _take(const UpstreamOutcome& outcome);

  Upstream& upstream_;
  Clock clock_;
  bool by_hand_ = false;
  bool fetching_ = false;
  bool fetched_once_ = false;
  std::chrono::system_clock::time_point next_refresh_{};
  std::vector<std::function<void()>> waiting_;
  json::array records_;
};

// The catalogue's records for a list of models of an OpenAI-compatible "data" list; ids that
// are not strings are skipped. The first text-only model is the recommended one.
json::array model_records(const json::array& listed);

}  // namespace pellora::relay
