#pragma once
// The built-in frequency check scenarios; each throws the first failed check's message.
class App;

// --self-test-frequency-live: a receiver this program runs, checked through its engine.
void frequency_live_self_test(App& app);
// --self-test-frequency: idle receivers of a scripted engine, each checked on its own.
void frequency_self_test(App& app);
