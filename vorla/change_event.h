// A change event: what a pass tells the user's program and webhook about one
// address family (see pass.h for when a pass makes one), and the forms it is
// handed on in: environment variables, a URL's placeholders, a JSON body.
#ifndef VORLA_CHANGE_EVENT_H_
#define VORLA_CHANGE_EVENT_H_

#include <ctime>
#include <string>
#include <vector>

#include "vorla/error.h"

namespace vorla {

struct ChangeEvent {
  std::string event;                 // "updated", "failed" or "live"
  std::string type;                  // "A" or "AAAA"
  std::string address;               // the pass's address for the family
  std::vector<std::string> records;  // full names, e.g. "home.example.org", in file order
  std::string error;                 // for "failed": why, sanitised as log text
  std::string time;                  // UTC, e.g. "2026-12-16T04:36:57Z"
  // What each of `records` was set to (or, for "failed", was to be set
  // to): `address`, or with an ip6_suffix that record's own address.
  std::vector<std::string> values = {};
  // For "live": the seconds from the update until every name server
  // confirmed it; empty otherwise.
  std::string seconds = {};
};

// `t` as UTC, "YYYY-MM-DDThh:mm:ssZ".
std::string UtcTime(std::time_t t);

// "updated A 198.51.100.7", for log lines.
std::string Describe(const ChangeEvent& event);

// The program's variables: VORLA_EVENT, VORLA_TYPE, VORLA_ADDRESS,
// VORLA_RECORDS (names joined by one space), VORLA_VALUES ("NAME=VALUE" for
// each record, joined by one space), VORLA_ERROR, VORLA_TIME, and for a
// "live" event VORLA_SECONDS, each "NAME=value".
std::vector<std::string> EventEnvironment(const ChangeEvent& event);

// `url` with the placeholders {{event}}, {{type}}, {{address}},
// {{records}} (names joined by ","), {{values}} ("NAME=VALUE" joined by
// ","), {{error}}, {{time}} and {{seconds}} replaced by their values,
// percent-encoded (all but A-Z a-z 0-9 - . _ ~).
std::string WebhookUrl(const std::string& url, const ChangeEvent& event);

// The webhook's JSON body. Without a template: {"event", "type", "address",
// "records" (an array), "values" (an object of each record's name to its
// value), "error", "time"}, and for "live" "seconds" (a number). With
// `bodyTemplate` (a JSON text), the same placeholders inside its strings, keys and values alike,
// replaced by their values escaped for JSON ({{records}} and {{values}} joined by
// ", ").
// Errors: the template is not JSON.
std::pair<std::string, Error> WebhookBody(const std::string& bodyTemplate,
                                          const ChangeEvent& event);

// The check of webhook_body: one JSON document, nested at most 32 deep.
Error CheckWebhookBody(const std::string& text);

}  // namespace vorla

#endif  // VORLA_CHANGE_EVENT_H_
