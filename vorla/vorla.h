// The vorla program's chief header: everything main() wires together.
#ifndef VORLA_VORLA_H_
#define VORLA_VORLA_H_

#include "vorla/about.h"
#include "vorla/config.h"
#include "vorla/daemon.h"
#include "vorla/dnspod.h"
#include "vorla/error.h"
#include "vorla/http.h"
#include "vorla/log.h"
#include "vorla/pass.h"
#include "vorla/record_service.h"
#include "vorla/schedule.h"
#include "vorla/startup.h"

#endif  // VORLA_VORLA_H_
