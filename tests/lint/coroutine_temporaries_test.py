#!/usr/bin/env python3
"""The coroutine-temporaries check on small sources: what it must find, what
it must leave alone, and the tree itself."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coroutine_temporaries as check  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def kinds(src):
    return [(line, kind) for _, line, kind, _ in check.check_texts([("x.cpp", src)])]


class Finds(unittest.TestCase):
    CASES = [
        ("co_await refresh(shared_from_this());", [(1, "temporary")]),
        ("co_await f(g(), 1);", [(1, "temporary")]),
        ("co_await f(T{1, 2});", [(1, "temporary")]),
        ("co_await f(std::string(\"x\"));", [(1, "temporary")]),
        ("co_await f({a, b});", [(1, "temporary")]),
        ("co_await f(std::move(make()));", [(1, "temporary"), (1, "temporary")]),
        ("co_await a.b->c(x,\n  h(y));", [(2, "temporary")]),
        ("co_await (x.wait() || f(g()));", [(1, "temporary")]),
        ("co_await on_main([app]() -> bool { return true; });", [(1, "lambda"), (1, "temporary")]),
        ("co_await f([s = std::string()] { return 1; });", [(1, "lambda"), (1, "temporary")]),
        ("co_await [t]() -> awaitable<int> { co_return 1; }();", [(1, "lambda")]),
        ("co_await (c ? f() : g());", [(1, "conditional")]),
        # The rest of the statement counts as well as the operand.
        ("int r = callit([c] { return c; }) + co_await zero();", [(1, "lambda"), (1, "temporary")]),
        ("callit2([c] { return c; },\n  co_await zero());", [(1, "lambda"), (1, "temporary")]),
        ("co_return callit([c] { return c; }) + co_await zero();", [(1, "lambda"), (1, "temporary")]),
        ("spawn(co_await this_coro::executor, task(std::move(a)), \"name\");", [(1, "temporary")]),
        ("if (ok) EXPECT_EQ(co_await f(), std::optional<std::string>(\"x\"));", [(1, "temporary")]),
        ("while (co_await f(g())) {}", [(1, "temporary")]),
        ("platform::awaitable<void> f(int a, int n = 3);", [(1, "default-argument")]),
        ("asio::awaitable<R<int, long>> S::f(std::function<void(int)> a = {});", [(1, "default-argument")]),
        ("using Task = platform::awaitable<int>;\nTask f(int n = 1);", [(2, "default-argument")]),
        ("auto l = [](int n = 1) -> awaitable<void> { co_return; };", [(1, "default-argument")]),
    ]

    def test_cases(self):
        for src, want in self.CASES:
            with self.subTest(src=src):
                self.assertEqual(kinds(src), want)


class LeavesAlone(unittest.TestCase):
    CASES = [
        "co_await f(a, b.c, *p, p->q, 1, \"text\", R\"(raw)\");",
        "co_await f(std::move(x), std::move(*y), std::move(a.b), std::ref(z));",
        "co_await (x.wait() || t.async_wait(asio::as_tuple(use_awaitable)));",
        "co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));",
        "co_await sleep_for(std::chrono::milliseconds(50));",
        "co_await run_blocking([&] { return g(h()); });",
        "co_await park(mu, [&x, this](bool b) { return f(T{b}); });",
        "co_await required_state<S>(*app)->write();",
        "auto r = c ? co_await f(a) : co_await g(b);",
        "std::function<platform::awaitable<int>(int)> f = g;",
        "platform::awaitable<void> f(int a, int n);",
        "int f(int n = 3);",
        "// co_await f(g());\n/* co_await f(g()); */ auto s = \"co_await f(g())\";",
        "if (x == y) co_await f(a <= b, c != d);",
        # Statements end where they end: a neighbour's temporaries are not this one's.
        "auto l = [c] { return c; };\nco_await f(std::move(l));",
        "if (ok(g())) co_await f(a);",
        "for (auto& x : make(y)) { co_await f(x); }",
        "co_await f(a); auto s = std::string(\"x\");",
        "auto t = [&]() -> awaitable<void> { co_await f(a); }; run(g(), t);",
        "g({1, 2}); x = T{co_await f(a)};",
        "EXPECT_EQ(co_await f(a, co_await g(b)), 3);",
    ]

    def test_cases(self):
        for src in self.CASES:
            with self.subTest(src=src):
                self.assertEqual(kinds(src), [])


class Tree(unittest.TestCase):
    def test_tree_is_clean(self):
        texts = []
        for path in check.sources(ROOT):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append((os.path.relpath(path, ROOT), f.read()))
        self.assertGreater(len(texts), 100)
        found = check.check_texts(texts)
        self.assertEqual([f"{p}:{line}: {k}: {m}" for p, line, k, m in found], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
