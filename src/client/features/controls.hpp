// Controls (RFC 4511 4.1.11): each control value's codec is a file of its own under
// features/controls/, all behind the interface of features/controls/value.hpp; the OIDs are in
// features/controls/oids.hpp. A request's controls go on the wire from the start calls (api.cpp).
#pragma once

#include "features/controls/oids.hpp"
#include "features/controls/value.hpp"
