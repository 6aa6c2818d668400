/*
 * Finds the icon number of a backup set by looking its guid up in a fixed table, where several
 * guids may share one icon; a guid not listed there gets the plain set icon.
 */
#include "conf/selection/set_icons.h"

#include <map>

namespace brelloc::conf {

std::uint32_t SetIconId(const wxString& guid) {
    // Each built-in set under both of the guids it has been given.
    static const std::map<wxString, std::uint32_t> kIcons = {
        {"5c09f9e4-040a-4c67-afed-623b224c7a42", 3030},
        {"22bf82ee-3fde-44bd-969b-b03a30388afb", 3030},
        {"6013eb40-10b7-45f0-9562-1afbc2e4fd77", 3030},
        {"f4404a26-1dc5-4f9b-a8a3-5de32ed19bb0", 3030},
        {"996869d6-c489-0e3f-c500-9e0aa95d6373", 3030},
        {"52569115-d8da-447c-987e-516b5da1b078", 3068},
        {"5b2b9cf2-e109-e44b-e935-a43cc8251f72", 3068},
        {"93d69cea-297e-47e1-87df-4eed3ef30aa3", 3032},
        {"3762bc37-f6c3-6200-4526-2153a4682569", 3032},
        {"bbac2a7c-860c-4a06-94fe-343ff442c736", 3031},
        {"115e475e-f4cd-332a-90ab-1d21d3cc5791", 3031},
        {"e51e5f69-0c4d-46ce-ba01-9eb13e9b5610", 3029},
        {"7079f219-8931-436d-a133-aef93fa871c5", 3029},
        {"d1c5bd3e-d120-be3e-159d-a9ff5bdc355d", 3029},
        {"46de74a2-c40a-4bb7-997f-fa747765fe38", 3029},
        {"d1cfaa95-3c94-eb1b-29d3-4b400cbfd520", 3029},
        {"ae74deca-604e-4ce7-aa8c-6f8922df23fa", 3033},
        {"99e4cdba-5ed3-790b-bbf3-c8505c2e5efc", 3033},
    };
    // The guid may come in either case and with or without braces, so it is brought to the form of
    // the table's keys first. New keys must be written in lower case without braces, or this
    // lookup would never find them.
    wxString key = guid.Lower();
    key.Replace("{", wxString());
    key.Replace("}", wxString());
    const auto found = kIcons.find(key);
    return found == kIcons.end() ? kPlainSetIcon : found->second;
}

}  // namespace brelloc::conf
