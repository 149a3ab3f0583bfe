// The interpreter glue shared by the vantrex extension modules; each module
// compiles it in (header-only, one translation unit per module).
#pragma once

#include "vx/compat.hpp"
#include "vx/ref.hpp"
#include "vx/error.hpp"
#include "vx/state.hpp"
#include "vx/convert.hpp"
#include "vx/call.hpp"
#include "vx/function.hpp"
#include "vx/module.hpp"
#include "vx/with.hpp"
#include "vx/object.hpp"
#include "vx/classes.hpp"
#include "vx/environ.hpp"
