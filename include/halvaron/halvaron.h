// Everything a game includes to use the library.
#pragma once

#include "halvaron/HalvaronAPI.h"
#include "halvaron/IHalvaronUser.h"
#include "halvaron/IHalvaronUserStats.h"
