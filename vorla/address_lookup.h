// The addresses a pass publishes: every distinct source the records use
// ([common]'s of each family, and those of sections with their own), each
// asked once per pass however many records share it, all at once.
#ifndef VORLA_ADDRESS_LOOKUP_H_
#define VORLA_ADDRESS_LOOKUP_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "vorla/config.h"
#include "vorla/http.h"
#include "vorla/netlink.h"
#include "vorla/sources.h"

namespace vorla {

// One address source passes ask: a family and the keys that describe it,
// with the settings made from them and what the source remembers.
struct SourceSlot {
  bool ipv6 = false;
  SourceConfig config;
  std::string description;  // DescribeSource(config), made once
  SourceSettings settings;
  AddressSource source;
};

// What one pass's lookups found.
struct AddressLookups {
  // The sources asked, IPv4's first, each family's in order of first use
  // in the file.
  struct Asked {
    bool ipv6 = false;
    std::string source;  // DescribeSource of its keys
    LookupOutcome outcome;
  };
  std::vector<Asked> sources;
  // For each DomainList entry, the index of its source in `sources`.
  std::vector<size_t> sourceOf;
};

// The problem of a push section's source before its first push.
inline constexpr char kWaitingForPush[] = "waiting for a push";

// Where the sources of sections with `push = yes` find their address: the
// latest a router pushed (see push_board.h).
class PushedAddresses {
 public:
  virtual ~PushedAddresses() = default;
  // The latest pushed address of `section`'s family (`ipv6`); without one,
  // no address and the problem kWaitingForPush. Safe from any thread.
  virtual LookupOutcome Pushed(const std::string& section, bool ipv6) = 0;
};

// A source for people: "interface NAME", "pushes to SECTION", or its echo services' origins
// separated by spaces, followed by " (N agree)" with a quorum and
// " via NAME" when asked through an interface.
std::string DescribeSource(const SourceConfig& config);

// Asks each source `config`'s records use; `slots` keeps the sources
// between passes (found again by family and keys, made when new).
// `interfaces`: the interface choice shared with the main loop, or null;
// `pushes`: where push sections' addresses are (null: none has any yet).
AddressLookups LookUpAddresses(const Config& config, std::vector<SourceSlot>& slots,
                               HttpClient& http, InterfaceChoice* interfaces,
                               PushedAddresses* pushes = nullptr);

// Runs `side` on a thread of its own while `main` runs on the calling one
// (both here, one after the other, when no thread can be had), and returns
// when both have ended. An exception of either reaches the caller only then:
// `main`'s first, else `side`'s.
void RunConcurrently(const std::function<void()>& main, const std::function<void()>& side);

}  // namespace vorla

#endif  // VORLA_ADDRESS_LOOKUP_H_
