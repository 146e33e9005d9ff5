// Everything the store layer offers, for the layers above.
#pragma once

#include "nvram/store/area.h"
#include "nvram/store/driver_flags.h"
#include "nvram/store/name_index.h"
#include "nvram/store/record.h"
#include "nvram/store/var_store.h"
