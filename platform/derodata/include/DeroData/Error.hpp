#pragma once
// Errors of the object store. Validation and merge failures carry the platform's codes, the failing
// object and, for several failures at once (1560), the detailed errors.

#include <DeroData/Model.hpp>
#include <VelkCore/Expected.hpp>

#include <optional>
#include <string>
#include <vector>

namespace derodata
{

enum ErrorCode : int
{
    ManagedObjectValidationError = 1550,            // an object failed validation (also: wrong value type)
    ValidationMultipleErrorsError = 1560,           // several validation errors: see details
    ValidationMissingMandatoryPropertyError = 1570, // a required value is missing
    ValidationRelationshipLacksMinimumCountError = 1580,
    ValidationRelationshipExceedsMaximumCountError = 1590,
    ValidationRelationshipDeniedDeleteError = 1600,
    ValidationNumberTooLargeError = 1610,
    ValidationNumberTooSmallError = 1620,
    ManagedObjectReferentialIntegrityError = 133000, // no object with that identifier in the store
    ManagedObjectMergeError = 133020,                // the row changed in the store since the object was read
};

struct Error : velk::Error
{
    std::optional<ObjectID> object; // the failing object, for validation and merge errors
    std::string key;                // the failing property, when there is one
    std::vector<Error> details;     // for ValidationMultipleErrorsError

    Error() = default;
    Error(velk::Error base) : velk::Error(std::move(base)) {} // NOLINT: errors of lower layers pass through

    static Error store(int code, std::string what, std::string detail = {})
    {
        Error e;
        e.domain = Domain::Store;
        e.code = code;
        e.what = std::move(what);
        e.detail = std::move(detail);
        return e;
    }
};

template <class T>
using Expected = velk::Expected<T, Error>;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

} // namespace derodata
