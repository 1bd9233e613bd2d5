#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Waits and counts that the test programs share.

// Sleeps for ms milliseconds.
void Pause(int ms);
// Until condition holds, checked every 50 ms; false if it has not within
// seconds (checked once more at the end).
bool WaitFor(const std::function<bool()>& condition, double seconds);
// Until condition has held at every check for steadySeconds in a row (a
// screen caught in the middle of a manager's repaint is not yet the state
// it goes to); false if it has not within seconds.
bool WaitForSteady(const std::function<bool()>& condition, double seconds, double steadySeconds);
// How many times part occurs in text, overlapping ones counted.
size_t Count(const std::string& text, const std::string& part);
