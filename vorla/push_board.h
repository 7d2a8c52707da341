// What routers pushed and what became of it: each push section's latest
// address, the pushes that wait for a pass to set it, and the value each
// push section's record is known to hold, so that a push of what a record
// holds is answered at once and sends nothing to DNSPod.
//
// A push names hosts. Each is matched with the push sections whose record
// is that name (ASCII case aside; UTF-8 and A-labels alike) and whose type
// takes a family sent (A: IPv4, AAAA: IPv6); a name with none is "nohost".
// Each matched section is to hold the address of its family (with its
// ip6_suffix). When every one already does, the push is answered at once,
// "nochg VALUES"; while DNSPod's API is refusing (a pause, the hourly
// ceiling), "911" for the names that do
// not (the push is kept for the passes after the pause). Otherwise the push
// is kept and waits for the first pass that reads it (a push that comes
// while a pass runs waits for the next one); then each name is "good
// VALUES" when its records hold their values and one was set by that pass,
// "nochg VALUES" when they held them already, "911" when one does not and
// the API is refusing (or the pass ended early), "dnserr" otherwise. VALUES
// is the IPv4 value, then the IPv6 one, separated by a comma: what the
// records hold, which is a later push's when one came before that pass
// read them; one line per name in the order asked.
//
// Pushed addresses live in memory only; a reload keeps those of sections
// that are still there. Safe for concurrent use: the status server pushes,
// the passes read and report.
#ifndef VORLA_PUSH_BOARD_H_
#define VORLA_PUSH_BOARD_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorla/address_lookup.h"
#include "vorla/config.h"
#include "vorla/log.h"
#include "vorla/pass.h"
#include "vorla/push_gate.h"
#include "vorla/status_document.h"
#include "vorla/status_server.h"

namespace vorla {

class PushBoard : public PushedAddresses {
 public:
  // `config` runs from now on (start-up, reload).
  void Configured(const Config& config);
  // Whether a section takes pushes.
  bool Enabled();

  // What a push needs done: the answer when it can be given at once (else
  // `later` is given it after a pass), and whether a pass must run.
  struct Taken {
    std::optional<std::string> answer;
    bool needsPass = false;
  };
  // A push of `query` from `client` (an address's text) at `now` (wall
  // time); `paused`: DNSPod's API is refusing (a pause, the ceiling).
  Taken Push(const PushQuery& query, const std::string& client, std::time_t now, bool paused,
             std::shared_ptr<LaterReply> later);

  // For a pass: the latest pushed address of `section`'s family.
  LookupOutcome Pushed(const std::string& section, bool ipv6) override;
  // A pass of `config` ended with `report`, leaving `state`; `paused`: the
  // API is refusing now. Answers the pushes it read.
  void PassEnded(const Config& config, const PassReport& report, const PassState& state,
                 bool paused);

  // Each push section's last push, by section, for /status.
  std::map<std::string, PushSeen> LastPushes();

 private:
  struct Section {
    std::string name;  // the section's
    std::string host;  // its record's full name, A-labels, lower case
    bool ipv6 = false;
    std::optional<Ip6Suffix> suffix;
  };
  struct Kept {
    bool ipv6 = false;
    PushSeen seen;
    uint64_t generation = 0;  // of the push
    uint64_t read = 0;        // the generation the last pass's lookup read
    std::string readAddress;  // and its address
  };
  struct Waiting {
    std::vector<std::vector<std::string>> matched;  // each name's sections, in the order asked
    std::map<std::string, uint64_t> generation;     // each section's push
    std::shared_ptr<LaterReply> later;
    std::chrono::steady_clock::time_point until;  // then nobody waits any more
  };

  // The sections a push of `name` with addresses of `query`'s families
  // reaches; under mu_.
  std::vector<const Section*> matching(const std::string& name, const PushQuery& query) const;
  // The value `section` is to hold: its family's latest pushed address
  // (`read`: the one the last pass read), with its suffix; empty before a
  // push; under mu_.
  std::string valueOf(const Section& section, bool read = false) const;
  // The values a name's `matched` sections are to hold, "V4,V6"; under mu_.
  std::string values(const std::vector<std::string>& matched, bool read = false) const;
  const Section* find(const std::string& name) const;  // under mu_

  std::mutex mu_;
  std::vector<Section> sections_;             // guarded by mu_
  std::map<std::string, Kept> kept_;          // guarded by mu_; by section name
  std::map<std::string, std::string> holds_;  // guarded by mu_; by section: the value held
  std::vector<Waiting> waiting_;              // guarded by mu_
  uint64_t generations_ = 0;                  // guarded by mu_
};

// How long the status server holds a push for the pass that reads it (a
// pass running, then its own, each of a few exchanges of at most 10 s).
inline constexpr std::chrono::seconds kPushHold{60};

// The route of GET /nic/update: `gate` admits, the query is read, `board`
// takes the push, and `askPass` is called when a pass must run; `paused`
// tells whether DNSPod's API is refusing (a pause, the hourly ceiling). A
// push of an address vorla may not publish is logged to `log`, one line:
// "推送地址被拒绝：REASON，来自CLIENT". (The daemon takes pushes
// only while `board` is Enabled.)
std::function<std::optional<StatusReply>(const PushHttpRequest&, std::shared_ptr<LaterReply>)>
PushRoute(PushGate& gate, PushBoard& board, std::function<void()> askPass,
          std::function<bool()> paused, Clock& clock, Logger& log);

}  // namespace vorla

#endif  // VORLA_PUSH_BOARD_H_
