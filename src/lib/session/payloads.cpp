/*
 * Writes the event payloads as ordered JSON, where the order of the assignments is the order of
 * the keys.
 */
#include "lib/session/payloads.h"

namespace marlune::session {

nlohmann::ordered_json to_json(const InjectionResultPayload& p) {
  nlohmann::ordered_json j;
  j["success"] = p.success;
  // The key is present even without a message, with null as its value.
  j["message"] = p.message ? nlohmann::ordered_json(*p.message) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const CommandResultPayload& p) {
  nlohmann::ordered_json j;
  j["result_text"] = p.result_text;
  j["raw_command"] = p.raw_command;
  j["intent"] = p.intent;
  j["target_type"] = p.target_type;
  return j;
}

}  // namespace marlune::session
