// The configuration check on arbitrary INI text, as start-up and reload
// read a file: the document, ReadConfig, CheckSettings. Asserted of every
// input: the check answers the same twice; a file it accepts is accepted
// again once the INI writer has written it back and it is read anew, to the
// same settings; and no value it accepts breaks its key's rule, each rule
// stated here on its own terms.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfgdoc/cfgdoc.h"
#include "fuzz/ini_text.h"
#include "vorla/config.h"
#include "vorla/idna.h"
#include "vorla/sources.h"
#include "vorla/url.h"
#include "vorla/utf8.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// `line` and `remark`: UTF-8 without control characters, at most 64 bytes.
bool isLabel(const std::string& text) {
  if (text.size() > 64 || !vorla::IsUtf8(text)) return false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    i += vorla::DecodeUtf8(std::string_view(text).substr(i), &cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

// An address source's rule: an interface or echo URLs (http or https), a
// quorum from 1 to their number.
void checkSource(const vorla::SourceConfig& source) {
  // A push section's address comes from routers alone.
  if (!source.Push.empty()) {
    require(source.Url.empty() && source.Interface.empty() && source.UrlInterface.empty());
    return;
  }
  if (!source.Interface.empty()) {
    require(!source.UrlGiven);
    require(source.UrlInterface.empty());
    return;
  }
  std::vector<std::string> urls = vorla::SplitUrls(source.Url);
  require(source.Quorum >= 1 && static_cast<size_t>(source.Quorum) <= urls.size());
  for (const std::string& url : urls) {
    std::optional<vorla::UrlParts> parts = vorla::ParseUrl(url);
    require(parts && (parts->scheme == "http" || parts->scheme == "https"));
  }
}

void checkAccepted(const vorla::Config& config) {
  require(config.SecretId.empty() == config.SecretKey.empty());
  for (const std::string& key : config.CredentialKeys) {
    require(!(config.UsesApi3() && (key == "id" || key == "token")));
  }
  std::optional<vorla::UrlParts> api = vorla::ParseUrl(config.ApiUrl);
  require(api && !api->hasUserInfo && !api->hasQuery && !api->hasFragment);
  require(api->scheme == "https" || (api->scheme == "http" && vorla::IsLoopbackHost(api->host)));
  if (config.UsesApi3()) require(api->path == "/");
  require(config.VerifyMinutes == 0 ||
          (config.VerifyMinutes >= 5 && config.VerifyMinutes <= vorla::kMaxVerifyMinutes));
  if (!config.StatusToken.empty()) {
    require(config.StatusToken.size() >= 16 && config.StatusToken.size() <= 256);
    for (char c : config.StatusToken) require(c > ' ' && c < 0x7F);
    require(!config.StatusListen.empty());
  }
  if (!config.StatusListen.empty()) {
    auto [listen, err] = vorla::ParseListenAddress(config.StatusListen);
    require(!err);
    require(listen.Loopback() || !config.StatusToken.empty());
  }
  if (!config.WebhookBody.empty()) require(!config.WebhookUrl.empty());
  for (const vorla::NameServer& server : config.ConfirmServers) {
    require(vorla::ParseIp(server.host).has_value() ||
            vorla::ToALabels(server.host).second.empty());
    require(server.port >= 1 && server.port <= 65535);
  }
  checkSource(config.CommonSource(false));
  checkSource(config.CommonSource(true));
  for (size_t i = 0; i < config.DomainList.size(); ++i) {
    const vorla::DomainConfig& entry = config.DomainList[i];
    require(entry.Type == "A" || entry.Type == "AAAA");
    require(vorla::IsUtf8(entry.Domain) && vorla::IsUtf8(entry.Prefix));
    require(isLabel(entry.Line) && isLabel(entry.Remark));
    require(entry.Suffix.has_value() == !entry.Ip6SuffixText.empty());
    if (entry.Suffix) require(entry.Type == "AAAA");
    require(entry.ForeignSourceKey.empty());
    if (entry.CreateMissing) require(config.UsesApi3());
    checkSource(config.SourceFor(entry));
    // Names that are sent as A-labels have them.
    if (config.ConfirmNs || entry.EdgeOne()) {
      require(!vorla::ToALabels(entry.Domain).first.empty());
      if (entry.Prefix != "@") {
        require(!vorla::ToALabels(entry.Prefix + "." + entry.Domain).first.empty());
      }
    }
    for (size_t j = i + 1; j < config.DomainList.size(); ++j) {
      const vorla::DomainConfig& other = config.DomainList[j];
      if (vorla::SameRecordReach(vorla::KeyOf(entry), vorla::KeyOf(other)) !=
          vorla::Reach::kAlways) {
        continue;
      }
      require(config.SourceFor(entry) == config.SourceFor(other));
      require(entry.Suffix == other.Suffix);
    }
  }
}

// The settings a second reading must give alike.
bool sameSettings(const vorla::Config& a, const vorla::Config& b) {
  if (a.DomainList.size() != b.DomainList.size()) return false;
  for (size_t i = 0; i < a.DomainList.size(); ++i) {
    const vorla::DomainConfig &x = a.DomainList[i], &y = b.DomainList[i];
    if (vorla::KeyOf(x) != vorla::KeyOf(y) || x.Section != y.Section ||
        !(a.SourceFor(x) == b.SourceFor(y)) || x.Suffix != y.Suffix ||
        x.CreateMissing != y.CreateMissing) {
      return false;
    }
  }
  return a.LoginToken == b.LoginToken && a.SecretId == b.SecretId && a.SecretKey == b.SecretKey &&
         a.ApiUrl == b.ApiUrl && a.VerifyMinutes == b.VerifyMinutes && a.OnChange == b.OnChange &&
         a.WebhookUrl == b.WebhookUrl && a.WebhookBody == b.WebhookBody &&
         a.ConfirmNs == b.ConfirmNs && a.ConfirmServers == b.ConfirmServers &&
         a.StatusListen == b.StatusListen && a.StatusToken == b.StatusToken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgdoc::CfgDoc doc;
  fuzz::Load(&doc, std::string_view(reinterpret_cast<const char*>(data), size));
  vorla::Config config = vorla::ReadConfig(doc);
  vorla::Error err = vorla::CheckSettings(config);
  vorla::Error again = vorla::CheckSettings(vorla::ReadConfig(doc));
  require(static_cast<bool>(err) == static_cast<bool>(again));
  if (err) {
    require(err.message() == again.message());
    return 0;
  }
  checkAccepted(config);
  if (fuzz::HasKnownLoss(doc)) return 0;
  cfgdoc::CfgDoc written;
  fuzz::Load(&written, doc.String());
  vorla::Config reread = vorla::ReadConfig(written);
  require(!vorla::CheckSettings(reread));
  require(sameSettings(config, reread));
  return 0;
}
