// Host name and the host's local (mDNS) address.
#pragma once

#include "vlib/astring.h"

// The host name; "" when the system refuses.
AString hostName();
// The first IPv4 address the resolver gives for the host name plus ".local"; "" when it does not resolve.
AString localAddress();
