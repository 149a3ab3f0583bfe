// The interpreter glue shared by the vantrex extension modules; each module
// compiles it in (header-only, one translation unit per module).
#pragma once

#include "vx/ref.hpp"
#include "vx/convert.hpp"
#include "vx/function.hpp"
#include "vx/module.hpp"
#include "vx/environ.hpp"
