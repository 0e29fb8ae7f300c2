#include "pq_codebook.h"
