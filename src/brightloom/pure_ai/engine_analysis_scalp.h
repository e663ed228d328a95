#pragma once
// The scalp rules the analysis cycle calls live in the scalp execution module.

#include "brightloom/pure_ai/scalp_execution.h"
