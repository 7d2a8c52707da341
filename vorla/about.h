// What the program says about itself: its version and the publisher
// details shown in the banner and sent in the User-Agent.
#ifndef VORLA_ABOUT_H_
#define VORLA_ABOUT_H_

namespace vorla {

inline constexpr char kVersion[] = VORLA_VERSION;
inline constexpr char kPublisherWebsite[] = "https://vorla.example.org/";
inline constexpr char kPublisherImNumber[] = "10000";
inline constexpr char kPublisherEmail[] = "vorla@example.org";

}  // namespace vorla

#endif  // VORLA_ABOUT_H_
