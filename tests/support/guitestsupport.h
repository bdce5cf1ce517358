#pragma once

// The test main of INSTORA_TEST_MAIN with a QGuiApplication in place of the
// QCoreApplication, for suites that need windows, screens or GUI events (the tests run
// with QT_QPA_PLATFORM=offscreen). Children still get a QCoreApplication.
// The test target must link Qt6::Gui.

#include "testsupport.h"

#include <QGuiApplication>

#define INSTORA_GUI_TEST_MAIN(TestObject, ...)                                              \
    int main(int argc, char *argv[])                                                        \
    {                                                                                       \
        bool handled = false;                                                               \
        const int childResult = ::Instora::Test::dispatchChild(                             \
            argc, argv, ::Instora::Test::ChildTable{__VA_ARGS__}, &handled);                \
        if (handled)                                                                        \
            return childResult;                                                             \
        ::Instora::Test::IsolatedEnvironment isolatedEnvironment;                           \
        QGuiApplication app(argc, argv);                                                    \
        TestObject testObject;                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                          \
        return QTest::qExec(&testObject, argc, argv);                                       \
    }
