// vorla-health: asks a running vorla's status server whether it is
// healthy (or, with --live, whether it is alive), for container health
// checks (no shell needed).
//
//   vorla-health [--live] [-c FILE]
//
// Reads `status_listen` and `status_token` from FILE (default: vorla.ini
// beside the executable, the file vorla reads without -c, when there is
// one; else /etc/vorla/vorla.ini), asks GET /health there (GET /live with --live:
// whether passes complete, whatever DNSPod says; for anything that restarts
// vorla), prints the answer's body and exits 0 when the answer is 200, 1
// otherwise: another status, no answer within 5 seconds, a file it cannot
// read or a bad value. A file without `status_listen` has no server to ask:
// it says so and exits 0, so that the image's health check never marks a
// vorla unhealthy for not having the server turned on.
//
// The program vorla-health runs this; so does vorla when it is started
// under that name (a link to it, as the self-contained builds ship it).
#ifndef VORLA_HEALTH_PROBE_H_
#define VORLA_HEALTH_PROBE_H_

namespace vorla {

inline constexpr char kHealthProbeName[] = "vorla-health";

// The probe's whole run; returns its exit status.
int RunHealthProbe(int argc, char** argv);

}  // namespace vorla

#endif  // VORLA_HEALTH_PROBE_H_
