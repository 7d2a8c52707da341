// Routers' pushes between the status server and the passes.
#include "vorla/push_board.h"

#include <algorithm>

#include "vorla/address.h"
#include "vorla/idna.h"

namespace vorla {
namespace {

// Nobody waits for an answer longer than the server holds a push, and
// some more.
constexpr std::chrono::seconds kForgetWaiting = 2 * kPushHold;

// Only A to Z are folded, so the bytes of UTF-8 text pass through unchanged and the locale plays
// no part.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A name as pushes are matched: A-labels, lower case, without a final dot.
std::string hostKey(std::string name) {
  // One final dot is dropped, so "Home.Example.org." and "home.example.org" give the same key.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return lower(ToALabels(name).first);
}

}  // namespace

// Replaces the sections but leaves waiting_ and generations_ alone: a push that waits across a
// reload can still be answered by a later pass, and its numbers stay comparable with new ones.
void PushBoard::Configured(const Config& config) {
  std::lock_guard<std::mutex> lock(mu_);
  sections_.clear();
  std::map<std::string, Kept> kept;
  for (const DomainConfig& entry : config.DomainList) {
    if (!entry.Push()) continue;
    Section section{entry.Section,
                    hostKey(entry.Prefix == "@" ? entry.Domain : entry.Prefix + "." + entry.Domain),
                    entry.Type == "AAAA", entry.Suffix};
    // What was pushed for a section that is still there, of its family.
    auto before = kept_.find(section.name);
    // A section that changed between A and AAAA starts without an address, since the old one is of
    // the wrong family.
    if (before != kept_.end() && before->second.ipv6 == section.ipv6) kept.insert(*before);
    // The move comes last because the lines above still read section.name and section.ipv6.
    sections_.push_back(std::move(section));
  }
  kept_ = std::move(kept);
  holds_.clear();  // the records are read again under the new configuration
}

bool PushBoard::Enabled() {
  std::lock_guard<std::mutex> lock(mu_);
  return !sections_.empty();
}

// The pointer leads into sections_, which Configured rebuilds, so it must not be kept after mu_ is
// released.
const PushBoard::Section* PushBoard::find(const std::string& name) const {
  for (const Section& section : sections_) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

std::vector<const PushBoard::Section*> PushBoard::matching(const std::string& name,
                                                           const PushQuery& query) const {
  std::vector<const Section*> out;
  const std::string key = hostKey(name);
  for (const Section& section : sections_) {
    if (section.host != key) continue;
    // A section whose family was not sent does not match, so a name with only an A record, pushed
    // with only an IPv6 address, ends as "nohost".
    if ((section.ipv6 ? query.v6 : query.v4).empty()) continue;
    out.push_back(&section);
  }
  return out;
}

std::string PushBoard::valueOf(const Section& section, bool read) const {
  auto kept = kept_.find(section.name);
  if (kept == kept_.end()) return std::string();
  // A newer push can replace `seen` while a pass is running; `readAddress` still has what that
  // pass worked with, so its result is judged against the right address.
  const std::string& address = read ? kept->second.readAddress : kept->second.seen.address;
  if (!section.suffix) return address;
  std::optional<IpBytes> ip = ParseIp(address);
  // An address that does not parse is returned as it stands, without the suffix.
  return ip ? FormatIp(WithSuffix(*ip, *section.suffix)) : address;
}

std::string PushBoard::values(const std::vector<std::string>& matched, bool read) const {
  std::string v4, v6;
  for (const std::string& name : matched) {
    const Section* section = find(name);
    if (section == nullptr) continue;
    std::string& slot = section->ipv6 ? v6 : v4;
    // The first matched section of a family with a value supplies it; later ones do not replace
    // it.
    if (slot.empty()) slot = valueOf(*section, read);
  }
  return v4.empty() ? v6 : v6.empty() ? v4 : v4 + "," + v6;
}

PushBoard::Taken PushBoard::Push(const PushQuery& query, const std::string& client, std::time_t now,
                                 bool paused, std::shared_ptr<LaterReply> later) {
  std::lock_guard<std::mutex> lock(mu_);
  Waiting waiting;
  // Names without a section leave this true, so a push made up of "nohost" and "nochg" names needs
  // no pass.
  bool settled = true;  // every record already holds its value
  std::string answer;
  for (const std::string& name : query.names) {
    std::vector<std::string> matched;
    bool held = true;
    for (const Section* section : matching(name, query)) {
      matched.push_back(section->name);
      Kept& kept = kept_[section->name];
      const std::string& address = section->ipv6 ? query.v6 : query.v4;
      kept.ipv6 = section->ipv6;
      if (kept.seen.address != address || kept.generation == 0) kept.generation = ++generations_;
      kept.seen = PushSeen{now, address, client};
      auto holds = holds_.find(section->name);
      // valueOf reads kept.seen, so the new address has to be stored before this comparison.
      if (holds == holds_.end() || holds->second != valueOf(*section)) {
        held = false;
        // Only sections that do not hold their value are waited for; the others cannot delay the
        // answer.
        waiting.generation[section->name] = kept.generation;
      }
    }
    if (matched.empty()) {
      answer += "nohost\n";
    } else if (held) {
      answer += "nochg " + values(matched) + "\n";
    } else {
      answer += "911\n";
      settled = false;
    }
    // Empty lists are kept too, so that PassEnded can write "nohost" in that name's place.
    waiting.matched.push_back(std::move(matched));
  }
  // Nothing to set, or nothing that can be set now: answered at once.
  if (settled || paused) return Taken{answer, false};
  waiting.later = std::move(later);
  // With kPushHold at 60 s this is 120 s from now, on the steady clock, so setting the wall clock
  // does not shift it.
  waiting.until = std::chrono::steady_clock::now() + kForgetWaiting;
  waiting_.push_back(std::move(waiting));
  return Taken{std::nullopt, true};
}

LookupOutcome PushBoard::Pushed(const std::string& section, bool ipv6) {
  std::lock_guard<std::mutex> lock(mu_);
  LookupOutcome outcome;
  auto kept = kept_.find(section);
  if (kept == kept_.end() || kept->second.ipv6 != ipv6 || kept->second.seen.address.empty()) {
    outcome.problem = kWaitingForPush;
    return outcome;
  }
  // Generation and address are noted together under one lock; PassEnded uses the first to tell
  // which pushes this pass covered and the second to check the records.
  kept->second.read = kept->second.generation;
  kept->second.readAddress = kept->second.seen.address;
  outcome.ip = kept->second.seen.address;
  outcome.from = "push from " + kept->second.seen.client;
  return outcome;
}

// Brings holds_ up to date first, then answers from it each waiting push whose generations have
// all been read.
void PushBoard::PassEnded(const Config& config, const PassReport& report, const PassState& state,
                          bool paused) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, bool> updated;  // by section: set by this pass
  for (const RecordUpdate& update : report.updates) updated[update.entry->Section] = true;
  // state.records runs parallel to DomainList but may be shorter, so both sizes bound the index.
  for (size_t i = 0; i < config.DomainList.size() && i < state.records.size(); ++i) {
    const DomainConfig& entry = config.DomainList[i];
    if (!entry.Push()) continue;
    if (state.records[i].published.empty()) {
      // An unknown value is forgotten, so the next push of that address asks for a pass instead of
      // getting "nochg".
      holds_.erase(entry.Section);
    } else {
      holds_[entry.Section] = state.records[i].published;
    }
  }
  const bool unsure = paused || !report.aborted.empty();
  const auto now = std::chrono::steady_clock::now();
  std::vector<Waiting> still;
  for (Waiting& waiting : waiting_) {
    bool read = true;
    for (const auto& [name, generation] : waiting.generation) {
      auto kept = kept_.find(name);
      // `>=` also accepts a later push: one waiting for generation 5 is answered once 6 was read.
      read = read && kept != kept_.end() && kept->second.read >= generation;
    }
    if (!read) {
      // Past its deadline the push is dropped without a reply.
      if (now < waiting.until) still.push_back(std::move(waiting));
      continue;
    }
    std::string answer;
    for (const std::vector<std::string>& matched : waiting.matched) {
      if (matched.empty()) {
        answer += "nohost\n";
        continue;
      }
      bool held = true, set = false;
      for (const std::string& name : matched) {
        const Section* section = find(name);
        auto holds = holds_.find(name);
        held = held && section != nullptr && holds != holds_.end() &&
               holds->second == valueOf(*section, true);
        set = set || updated[name];
      }
      if (held) {
        answer += (set ? "good " : "nochg ") + values(matched, true) + "\n";
      } else {
        answer += unsure ? "911\n" : "dnserr\n";
      }
    }
    // Give runs with mu_ held, and std::mutex is not recursive, so it must not call back into the
    // board.
    waiting.later->Give(StatusReply{200, answer});
  }
  waiting_ = std::move(still);
}

std::map<std::string, PushSeen> PushBoard::LastPushes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, PushSeen> seen;
  for (const auto& [name, kept] : kept_) {
    if (!kept.seen.address.empty()) seen[name] = kept.seen;
  }
  return seen;
}

std::function<std::optional<StatusReply>(const PushHttpRequest&, std::shared_ptr<LaterReply>)>
PushRoute(PushGate& gate, PushBoard& board, std::function<void()> askPass,
          std::function<bool()> paused, Clock& clock, Logger& log) {
  // The gate, board, clock and log are captured by reference and must outlive the returned
  // function; the two callbacks are copied.
  return [&gate, &board, askPass, paused, &clock, &log](
             const PushHttpRequest& request,
             std::shared_ptr<LaterReply> later) -> std::optional<StatusReply> {
    // Admission comes first, so a refused request is neither parsed nor logged here and never
    // reaches the board.
    if (std::optional<StatusReply> refused =
            gate.Admit(request.client, request.authorization, request.hasAuthorization)) {
      return refused;
    }
    auto text = [](const std::optional<std::string>& value) {
      return value ? value->c_str() : nullptr;
    };
    auto [query, answer] =
        ParsePushQuery(text(request.hostname), text(request.myip), text(request.myipv6));
    if (!query.refused.empty()) {
      log.Print("推送地址被拒绝：" + query.refused + "，来自" + request.clientText + "\n",
                Priority::kWarning);
    }
    if (answer) return answer;
    PushBoard::Taken taken =
        board.Push(query, request.clientText, clock.WallTime(), paused(), std::move(later));
    // By now the push is queued and the board's lock released, so a pass that starts at once can
    // read it.
    if (taken.needsPass) askPass();
    if (taken.answer) return StatusReply{200, *taken.answer};
    return std::nullopt;
  };
}

}  // namespace vorla
