// The flow commands' way into the asset library: the registration of flow files and the
// deletion of a path's rows, now built on upsert_asset (assets/registration.hpp).
#pragma once
#include "assets/library.hpp"
#include "assets/registration.hpp"
