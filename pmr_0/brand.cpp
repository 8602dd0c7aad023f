/*
 * Maps an area's text back to its value by trying to_text() on each, and fills the product name
 * format.
 */
#include <pmr_0/brand.h>

#include <pmr_0/errors.h>

namespace pmr_0::brand {
namespace {

constexpr char PLACEHOLDER[] = "{product}";

} // namespace

BrandArea brand_area_from_text(std::string_view text)
{
    // An area left out of this list would have its text refused.
    for (BrandArea area : {BrandArea::TECHNOLOGY, BrandArea::ART}) {
        if (to_text(area) == text)
            return area;
    }
    throw ValueError("'" + std::string(text) + "' is not a valid BrandArea");
}

std::string product_name(std::string_view product)
{
    // Plain substitution in the format only: the product text itself is never searched.
    std::string result;
    std::string_view rest = PRODUCT_NAME_FORMAT;
    for (auto at = rest.find(PLACEHOLDER); at != std::string_view::npos;
         at = rest.find(PLACEHOLDER)) {
        result.append(rest.substr(0, at)).append(product);
        // sizeof counts the closing null, so 10 - 1 = 9 characters of "{product}" are skipped.
        rest.remove_prefix(at + sizeof PLACEHOLDER - 1);
    }
    result.append(rest);
    return result;
}

} // namespace pmr_0::brand
