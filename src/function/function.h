// The signal-processing functions of the pulse path: smoothing filters, the ADC nonlinearity
// correction, the discrimination methods and the count matrices with their CSV writer.
#pragma once

#include "function/correction.h"
#include "function/discrimination.h"
#include "function/filters.h"
#include "function/matrix.h"
