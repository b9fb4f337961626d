#include "utils/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavrel::utils {

Result<std::string> NewUUID() {
    try {
        // The pure generator asks the system source for every id: no seeded state to share or
        // guard between threads, and a failing source shows on the request that met it.
        boost::uuids::random_generator_pure generator;
        return boost::uuids::to_string(generator());
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace tavrel::utils
