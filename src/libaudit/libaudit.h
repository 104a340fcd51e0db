// The audit engine's one public header: what code outside src/libaudit may
// use. The kernel audit socket and protocol client, the received-record
// type and the reassembler, the record parser, the rule loader, and the
// coalescer with its name caches. Everything else in src/libaudit is
// internal to it (scripts/check-layers.py holds others to this header).
#pragma once

#include "libaudit/aucoalesce/cache.h"
#include "libaudit/aucoalesce/coalesce.h"
#include "libaudit/aucoalesce/event.h"
#include "libaudit/auparse/message.h"
#include "libaudit/client.h"
#include "libaudit/netlink.h"
#include "libaudit/raw_message.h"
#include "libaudit/reassembler.h"
#include "libaudit/rule/loader.h"
