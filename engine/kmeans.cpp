#include "kmeans.h"
