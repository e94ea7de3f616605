/*
 * Keeps the model list that account answers show, either built once from ids given by hand or
 * fetched from the upstream's /models. when_ready starts a fetch when one is due and either runs
 * its callback at once or parks it. _take stores a fetched list, schedules the next refresh (ten
 * minutes after success, one minute after failure) and then runs every parked callback.
 * model_records turns any list into records and marks one of them recommended.
 */
#include "models.h"

#include <algorithm>

#include "log.h"

namespace pellora::relay {
namespace {

constexpr auto REFRESH_EVERY = std::chrono::minutes(10);
constexpr auto RETRY_AFTER = std::chrono::minutes(1);
constexpr auto FETCH_LIMIT = std::chrono::seconds(15);

// A model without architecture.output_modalities counts as text-only.
json::array output_modalities(const json::object& model) {
  if (const auto* architecture = util::find_object(model, "architecture")) {
    if (const auto* listed = architecture->if_contains("output_modalities");
        listed != nullptr && listed->is_array()) {
      return listed->as_array();
    }
  }
  return json::array{"text"};
}

bool text_only(const json::array& modalities) {
  return modalities.size() == 1 && modalities[0].is_string() && modalities[0].as_string() == "text";
}

}  // namespace

json::array model_records(const json::array& listed) {
  json::array records;
  std::optional<std::size_t> recommended;
  for (const auto& item : listed) {
    const auto* model = item.if_object();
    const auto* id = model ? model->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    json::array modalities = output_modalities(*model);
    // recommended indexes records, not listed, so skipped items do not shift it. For [image model,
    // text model] it is 1; with no text-only model, the first record is recommended.
    if (!recommended && text_only(modalities)) recommended = records.size();
    records.push_back(json::object{{"id", *id},
                                   {"architecture", {{"output_modalities", std::move(modalities)}}},
                                   {"pellora", {{"recommended", false}}}});
  }
  if (!records.empty()) {
    records[recommended.value_or(0)].as_object()["pellora"].as_object()["recommended"] = true;
  }
  return records;
}

ModelCatalogue::ModelCatalogue(Upstream& upstream, const std::vector<std::string>& by_hand,
                               Clock clock)
    : upstream_(upstream), clock_(std::move(clock)) {
  if (!by_hand.empty()) {
    json::array listed;
    for (const auto& id : by_hand) listed.push_back(json::object{{"id", id}});
    records_ = model_records(listed);
    by_hand_ = true;
  }
  // With ids given by hand or no upstream there is nothing to wait for, so when_ready never parks
  // a callback.
  fetched_once_ = by_hand_ || !upstream_.configured();
}

void ModelCatalogue::when_ready(std::function<void()> then) {
  // next_refresh_ starts at the epoch, so the first call fetches. fetching_ keeps a second request
  // from starting while one is running.
  if (!by_hand_ && upstream_.configured() && !fetching_ && clock_() >= next_refresh_) _fetch();
  // After the first fetch has ended, callers get the current list at once, even while a refresh
  // runs.
  if (fetched_once_) {
    then();
  } else {
    waiting_.push_back(std::move(then));
  }
}

bool ModelCatalogue::offers(std::string_view id) const {
  // An empty list lets any model through.
  return records_.empty() || std::any_of(records_.begin(), records_.end(), [&](const auto& model) {
           return model.as_object().at("id").as_string() == id;
         });
}

void ModelCatalogue::_fetch() {
  fetching_ = true;
  upstream_.request("/models", std::nullopt, FETCH_LIMIT,
                    [this](UpstreamOutcome outcome) { _take(outcome); });
}

void ModelCatalogue::_take(const UpstreamOutcome& outcome) {
  fetching_ = false;
  fetched_once_ = true;
  // problem starts as the outcome's failure text. A non-2xx status or an unreadable body replaces
  // it.
  std::string problem = outcome.failure;
  if (outcome.answer && outcome.answer->status / 100 != 2) {
    problem = "status " + std::to_string(outcome.answer->status);
  } else if (outcome.answer) {
    try {
      const json::value answer = util::parse_json(outcome.answer->body);
      const auto* object = answer.if_object();
      const auto* data = object ? object->if_contains("data") : nullptr;
      if (data == nullptr || !data->is_array()) throw std::runtime_error("no \"data\" list");
      // Only a readable answer replaces records_. On failure the previous list stays, and it stays
      // empty if no fetch has ever succeeded.
      records_ = model_records(data->as_array());
      relay_log().info("the upstream offers {} models", records_.size());
    } catch (const std::exception& error) {
      problem = std::string("unreadable answer: ") + error.what();
    }
  }
  if (problem.empty()) {
    next_refresh_ = clock_() + REFRESH_EVERY;
  } else {
    relay_log().warn("cannot list the upstream's models: {}", problem);
    next_refresh_ = clock_() + RETRY_AFTER;
  }
  // The callbacks are moved out before running, so one that calls when_ready again appends to a
  // fresh waiting_ rather than to the vector being looped over.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& then : waiting) then();
}

}  // namespace pellora::relay
