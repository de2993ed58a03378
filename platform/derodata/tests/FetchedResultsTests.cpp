#include "TestModel.hpp"
