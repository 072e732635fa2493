// The one HTML page, built in memory for each request with the figures of
// that moment; its script then keeps them current from /status.json.
#ifndef VORN_SERVE_PAGE_H
#define VORN_SERVE_PAGE_H

#include <string>

#include "figures.h"

namespace vornserve {

std::string render_page(const Figures& f);

}  // namespace vornserve

#endif
