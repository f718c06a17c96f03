// A metadata model that stands in for a source: configurable answers, counted hooks.
#pragma once

#include <atomic>
#include <string>

#include "model/MetadataModelBase.h"

namespace qv::test {

class TestModel : public CMetadataModelBase {
public:
    explicit TestModel(std::string sourceType = "Soyal") : m_sourceType(std::move(sourceType)) {}
    ~TestModel() override { EndCommandLoop(); }

    std::string GetSourceTypeName() override { return m_sourceType; }
    std::string GetApplicationName() override { return "Test Application"; }
    bool OnInitialize() override
    {
        ++initializeCalls;
        return initializeResult;
    }
    bool OnUninitialize() override
    {
        ++uninitializeCalls;
        return uninitializeResult;
    }
    bool OnStart() override
    {
        ++startCalls;
        return startResult;
    }
    bool OnStop() override
    {
        ++stopCalls;
        return stopResult;
    }
    bool Connect() override
    {
        ++connectCalls;
        return true;
    }

    using CMetadataModelBase::EndCommandLoop;

    std::atomic<int> initializeCalls{0}, uninitializeCalls{0}, startCalls{0}, stopCalls{0}, connectCalls{0};
    std::atomic<bool> initializeResult{true}, uninitializeResult{true}, startResult{true}, stopResult{true};

private:
    std::string m_sourceType;
};

}  // namespace qv::test
