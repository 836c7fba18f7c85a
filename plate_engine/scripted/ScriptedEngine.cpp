#include "PlateEngine.h"
