// InstanceRecord: the 16-byte record of the single-instance segment.
// Its operations (single instance, IPC channel) are SingleInstance's (instance/singleinstance.h), defined in
// instance/instance.cc.
#pragma once

#include <cstdint>

// The segment's content as the host stores it (little-endian on the supported hosts).
struct InstanceRecord
{
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    uint8_t reserved8 = 0;
    uint32_t reserved32 = 0;
    int64_t pid = 0; // the writer's process id, sign-extended
};
static_assert(sizeof(InstanceRecord) == 16, "the record is exactly the 16 bytes other instances read");
