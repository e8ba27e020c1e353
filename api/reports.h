// Report builders: the JSON objects of the device, pool, host and status reports.
// Each is made from the objects it describes; APICommand's report operations gather those from the managers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/appstate.h"
#include "vlib/astring.h"
#include "vlib/json/vtjs.h"

class IDevice;
class IStratum;
class VT01Device;
struct SystemUsage;

// The device object. allocated: the board has an allocation; pool: the allocation's pool, null when
// there is no allocation or it has no pool. Its "algo" is the one the board mines for that pool. The
// board's state comes from its snapshot, so the object never waits on a transfer.
vtjs::value deviceObject(IDevice& device, bool allocated, const IStratum* pool);

// The pool object, read from the pool's getters and its algorithm, symbol and status texts; mining: a
// board works for this entry of the pool list.
vtjs::value poolObject(IStratum& pool, bool mining);

// The host object of one usage sample; sw is the software text the report shows, now the time in
// seconds since 1970.
vtjs::value hostObject(const SystemUsage& usage, const AString& sw, int64_t now);

// The status summary: miners is the number of open boards, coins the coin list text.
vtjs::value statsObject(const AppStatus& status, uint32_t miners, const AString& coins,
                        const SystemUsage& usage);

// Appends symbol to the comma-separated coin list unless the list already holds that whole symbol.
void addCoinSymbol(AString& coins, const AString& symbol);
