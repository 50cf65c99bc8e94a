#include "pkg/httprouter/http2Session.h"

#include <gtest/gtest.h>
