// What the test programs read on top of the product's common headers.
#pragma once

#include "product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
