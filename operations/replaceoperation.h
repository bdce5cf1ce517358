#pragma once

#include "operations/updateoperation.h"

namespace Instora::Operations {

// "Replace": replaces every match of a regular expression (argument 1) by a
// replacement (argument 2, with \1..\99 for captured groups) in the files of one or
// more folders ("searchDir=<folder>", recursive) whose names match optional wildcard
// patterns ("include=<pattern>", case-insensitive). Hidden files are not visited;
// files whose bytes are not UTF-8 are left alone.
class ReplaceOperation : public UpdateOperation
{
public:
    ReplaceOperation();
    ~ReplaceOperation() override;

    void backup() override;
    bool performOperation() override;
    bool undoOperation() override;
    bool testOperation() override;
};

} // namespace Instora::Operations
