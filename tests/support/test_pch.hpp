// The tests' precompiled header: the shared one and the test framework, which every test
// unit parses otherwise.
#pragma once
#include "core/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
