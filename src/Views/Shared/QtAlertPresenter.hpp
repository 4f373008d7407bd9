#pragma once

#include "System/AlertPresenter.hpp"

namespace quillmere {

// Shows alert requests as modal message boxes.
class QtAlertPresenter : public AlertPresenter {
public:
    int present(const AlertRequest& request) override;
};

}  // namespace quillmere
