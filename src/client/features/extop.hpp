// Extended operations (RFC 4511 4.12): one descriptor per operation under features/extop/.
#pragma once

#include "features/extop/cancel.hpp"     // Cancel (RFC 3909)
#include "features/extop/generic.hpp"    // any other the caller names
#include "features/extop/operation.hpp"  // what they share: start, run, read
#include "features/extop/passwd.hpp"     // Password Modify (RFC 3062)
#include "features/extop/whoami.hpp"     // Who am I? (RFC 4532)
