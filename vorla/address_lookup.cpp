// Every source a pass needs, asked once and at once.
#include "vorla/address_lookup.h"

#include <exception>
#include <thread>

namespace vorla {
namespace {

// The index of `config`'s source of the family in `slots`, made when new;
// its settings are made once and kept while the keys say the same.
size_t slotFor(std::vector<SourceSlot>& slots, bool ipv6, const SourceConfig& config,
               InterfaceChoice* interfaces) {
  for (size_t i = 0; i < slots.size(); ++i) {
    const SourceSlot& slot = slots[i];
    if (slot.ipv6 == ipv6 && slot.config == config && slot.settings.interfaces == interfaces) {
      return i;
    }
  }
  SourceSlot& slot = slots.emplace_back();
  slot.ipv6 = ipv6;
  slot.config = config;
  slot.settings = SourceSettings{SplitUrls(config.Url),
                                 config.Quorum,
                                 config.Interface,
                                 ipv6 ? IpFamily::kIpv6 : IpFamily::kIpv4,
                                 interfaces,
                                 config.UrlInterface};
  // Made once here, not on every pass.
  slot.description = DescribeSource(config);
  for (const std::string& url : slot.settings.urls) slot.settings.origins.push_back(UrlOrigin(url));
  return slots.size() - 1;
}

// Runs `jobs[from...]` at once, each but the last on a thread of its own.
void runAll(const std::vector<std::function<void()>>& jobs, size_t from) {
  if (from + 1 == jobs.size()) return jobs[from]();
  RunConcurrently([&] { runAll(jobs, from + 1); }, jobs[from]);
}

}  // namespace

void RunConcurrently(const std::function<void()>& main, const std::function<void()>& side) {
  std::exception_ptr sideError;
  auto runSide = [&] {
    try {
      side();
    } catch (...) {
      sideError = std::current_exception();
    }
  };
  std::thread thread;
  try {
    thread = std::thread(runSide);
  } catch (...) {
    // No thread to be had: one after the other.
  }
  std::exception_ptr mainError;
  try {
    main();
  } catch (...) {
    mainError = std::current_exception();
  }
  if (thread.joinable()) {
    thread.join();
  } else {
    runSide();
  }
  if (mainError) std::rethrow_exception(mainError);
  if (sideError) std::rethrow_exception(sideError);
}

std::string DescribeSource(const SourceConfig& config) {
  if (!config.Push.empty()) return "pushes to " + config.Push;
  if (!config.Interface.empty()) return "interface " + config.Interface;
  std::string text;
  for (const std::string& url : SplitUrls(config.Url)) {
    if (!text.empty()) text += " ";
    text += UrlOrigin(url);
  }
  if (config.Quorum > 1) text += " (" + std::to_string(config.Quorum) + " agree)";
  if (!config.UrlInterface.empty()) text += " via " + config.UrlInterface;
  return text;
}

AddressLookups LookUpAddresses(const Config& config, std::vector<SourceSlot>& slots,
                               HttpClient& http, InterfaceChoice* interfaces,
                               PushedAddresses* pushes) {
  AddressLookups lookups;
  std::vector<size_t> asked;  // indices in `slots`
  lookups.sourceOf.resize(config.DomainList.size());
  for (bool ipv6 : {false, true}) {
    for (size_t i = 0; i < config.DomainList.size(); ++i) {
      const DomainConfig& entry = config.DomainList[i];
      if ((entry.Type == "AAAA") != ipv6) continue;
      size_t slot = slotFor(slots, ipv6, config.SourceFor(entry), interfaces);
      size_t at = 0;
      while (at < asked.size() && asked[at] != slot) ++at;
      if (at == asked.size()) asked.push_back(slot);
      lookups.sourceOf[i] = at;
    }
  }
  lookups.sources.resize(asked.size());
  std::vector<std::function<void()>> jobs;
  for (size_t s = 0; s < asked.size(); ++s) {
    SourceSlot* slot = &slots[asked[s]];
    lookups.sources[s].ipv6 = slot->ipv6;
    lookups.sources[s].source = slot->description;
    LookupOutcome* outcome = &lookups.sources[s].outcome;
    // A pushed address is at hand: no request, no thread.
    if (!slot->config.Push.empty()) {
      if (pushes != nullptr) *outcome = pushes->Pushed(slot->config.Push, slot->ipv6);
      if (outcome->ip.empty()) outcome->problem = kWaitingForPush;
      continue;
    }
    jobs.push_back(
        [&http, slot, outcome] { *outcome = slot->source.Lookup(http, slot->settings); });
  }
  if (!jobs.empty()) runAll(jobs, 0);
  return lookups;
}

}  // namespace vorla
