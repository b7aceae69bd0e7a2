#include "TolvaneAgent.h"
