#pragma once
// --self-test-activity: the live views driven through the real window; throws the first
// failed check's message.
class App;

void activity_self_test(App& app);
