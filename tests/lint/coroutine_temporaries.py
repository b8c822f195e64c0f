#!/usr/bin/env python3
"""Finds the coroutine shapes that g++ 12 miscompiles, over the C++ sources.

g++ 12 destroys some temporaries of a statement that holds a `co_await`
twice: a lambda that captures by value (its captures are destroyed twice, so
a captured shared_ptr drops one reference too many), inside the awaited
operand or anywhere else in the statement (`int r = f([c] {..}) + co_await
g();`, `f([c] {..}, co_await g())`, `co_return f([c] {..}) + co_await g();`),
a conditional operator choosing the awaited operand, and the temporaries of
default arguments. The project's rule is wider than what was seen to fail, so
one named local before the statement covers every case:

  default-argument  a default argument on a function returning an awaitable
                    (`awaitable<..>`, `platform::awaitable<..>` or an alias of
                    one): give an overload without the parameter instead.
  temporary         an argument of a call, in a statement that holds a
                    `co_await`, that makes a temporary: a call (`f(g())`), a
                    construction (`f(T{..})`, `f(std::string(..))`), a braced
                    list (`f({a, b})`), or a lambda with a capture by value.
  lambda            a lambda with a capture by value anywhere in such a
                    statement (also one called in place).
  conditional       a conditional operator (`?:`) in a `co_await` operand.

A statement is the full expression around the `co_await`: up to the `;`, or
a control statement's condition (`if (..)`, `while (..)`) on its own.

Allowed (they make no temporary of a type with a destructor):
  - names, member access, `*p`, literals, arithmetic on them;
  - `std::move(x)`, `std::forward<T>(x)`, `std::ref(x)`, `std::cref(x)`
    of such an expression (a reference, no new object);
  - lambdas whose captures are all by reference (`[&]`, `[&x]`) or `this`
    (the closure holds only pointers);
  - calls of TRIVIAL_CALLS below, whose results are trivially destructible
    (Asio buffers and completion tokens, std::chrono durations).
The bodies of lambdas are not part of the statement (their own `co_await`s
are checked where they are), and neither is what a `co_await` gives: its
operand is checked on its own.

Usage: coroutine_temporaries.py [ROOT] [--self-test]; prints file:line: text
for each finding and exits 1 when there is one.
"""
import os
import re
import sys

SOURCE_DIRS = ("src", "platform", "tarnwick_host_service", "tests", "bench", "fuzz")
EXTENSIONS = (".cpp", ".cc", ".h", ".hpp")

# Calls whose results are trivially destructible values.
TRIVIAL_CALLS = {
    "asio::buffer", "boost::asio::buffer", "buffer",
    "asio::as_tuple", "boost::asio::as_tuple", "as_tuple",
    "std::chrono::nanoseconds", "std::chrono::microseconds", "std::chrono::milliseconds",
    "std::chrono::seconds", "std::chrono::minutes", "std::chrono::hours",
    "chrono::nanoseconds", "chrono::microseconds", "chrono::milliseconds", "chrono::seconds",
}
# Calls that give a reference to their argument (no object of their own).
REFERENCE_CALLS = {"std::move", "std::forward", "std::ref", "std::cref", "std::as_const"}

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->\*?|\.\.\.|<=>|<<=|>>=|[-+*/%^&|<>=!]=|&&|\|\||\+\+|--|<<|[][(){}<>;:,.?~!+\-*/%^&|=#])
""", re.S | re.X)


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.text}@{self.line}"


def strip_preprocessor(text):
    """Blanks preprocessor lines (and their continuations), keeping lines."""
    out = []
    cont = False
    for line in text.split("\n"):
        if cont or line.lstrip().startswith("#"):
            cont = line.endswith("\\")
            out.append("")
        else:
            out.append(line)
    return "\n".join(out)


def tokenize(text):
    text = strip_preprocessor(text)
    toks = []
    pos, line = 0, 1
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            pos += 1  # a stray character (for example `@` or `$`)
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        s = m.group()
        if kind in ("raw", "string", "char"):
            toks.append(Tok("literal", s, line))
        elif kind in ("number",):
            toks.append(Tok("literal", s, line))
        elif kind in ("ident", "punct"):
            toks.append(Tok(kind, s, line))
        line += s.count("\n")
        pos = m.end()
    return toks


OPEN = {"(": ")", "[": "]", "{": "}"}


def match(toks, i):
    """Index of the bracket closing the one at i ((, [ or {)."""
    close = OPEN[toks[i].text]
    opener = toks[i].text
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j].text
        if t in OPEN:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                if t != close:
                    return j  # unbalanced source: stop here
                return j
    return len(toks) - 1


def match_angle(toks, i):
    """Index of the `>` closing the template argument list opening at i, or
    None when `<` is not one (a comparison)."""
    depth = 0
    j = i
    while j < len(toks):
        t = toks[j].text
        if t in OPEN:
            j = match(toks, j) + 1
            continue
        if t in (";", "{", "}", "&&", "||", ")", "]") or t == "?":
            return None
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return j
        elif t == ">>":
            depth -= 2
            if depth <= 0:
                return j
        j += 1
    return None


def split_top(toks, lo, hi, sep=","):
    """Splits toks[lo:hi] at top-level `sep` (template brackets counted)."""
    parts, start, depth, j = [], lo, 0, lo
    while j < hi:
        t = toks[j].text
        if t in OPEN:
            j = match(toks, j) + 1
            continue
        if t == "<":
            k = match_angle(toks, j)
            if k is not None and k < hi:
                j = k + 1
                continue
        if t == sep and depth == 0:
            parts.append((start, j))
            start = j + 1
        j += 1
    if start < hi or parts:
        parts.append((start, hi))
    return parts


def qualified_name(toks, i):
    """(name, end): the qualified name starting at i (`a::b::c`, with template
    argument lists skipped), end being the index after it."""
    parts = []
    j = i
    if j < len(toks) and toks[j].text == "::":
        j += 1
    while j < len(toks) and toks[j].kind == "ident":
        parts.append(toks[j].text)
        j += 1
        if j < len(toks) and toks[j].text == "<":
            k = match_angle(toks, j)
            if k is not None and k + 1 < len(toks) and toks[k + 1].text in ("(", "{", "::"):
                j = k + 1
        if j + 1 < len(toks) and toks[j].text == "::" and toks[j + 1].kind == "ident":
            j += 1
            continue
        break
    return "::".join(parts), j


# --- lambdas ---

def lambda_end(toks, i):
    """For a `[` at i that opens a lambda, (captures (lo, hi), body_end);
    else None."""
    if toks[i].text != "[":
        return None
    k = match(toks, i)
    prev = toks[i - 1] if i > 0 else None
    # `a[b]` and `[[attr]]` are not lambdas.
    if prev is not None and (prev.kind == "ident" and prev.text not in ("return", "co_return", "co_await", "co_yield")
                             or prev.text in (")", "]")):
        return None
    if k + 1 < len(toks) and toks[i + 1].text == "[":
        return None
    j = k + 1
    if j < len(toks) and toks[j].text == "<":
        a = match_angle(toks, j)
        if a is None:
            return None
        j = a + 1
    if j < len(toks) and toks[j].text == "(":
        j = match(toks, j) + 1
    # Specifiers and the trailing return type, up to the body.
    while j < len(toks) and toks[j].text != "{":
        if toks[j].text in (";", ")", "]", "}", ","):
            return None
        if toks[j].text in OPEN:
            j = match(toks, j) + 1
            continue
        if toks[j].text == "<":
            a = match_angle(toks, j)
            if a is not None:
                j = a + 1
                continue
        j += 1
    if j >= len(toks):
        return None
    return (i + 1, k), match(toks, j)


def captures_by_value(toks, lo, hi):
    """Whether the capture list toks[lo:hi] holds a capture by value."""
    for a, b in split_top(toks, lo, hi):
        cap = [t.text for t in toks[a:b]]
        if not cap:
            continue
        if cap[0] == "&" or cap == ["this"]:
            continue
        return True
    return False


# --- co_await operands ---

PREFIX_OPS = {"*", "&", "!", "-", "+", "~", "++", "--"}


def operand_end(toks, i):
    """Index after the unary-expression operand of a co_await that starts at i."""
    j = i
    while j < len(toks) and (toks[j].text in PREFIX_OPS or toks[j].text in ("co_await", "sizeof")):
        j += 1
    if j >= len(toks):
        return j
    t = toks[j]
    if t.text == "(":
        j = match(toks, j) + 1
    elif t.text == "[":
        lam = lambda_end(toks, j)
        j = (lam[1] + 1) if lam else match(toks, j) + 1
    elif t.kind in ("ident",) or t.text == "::":
        _, j = qualified_name(toks, j)
    elif t.kind == "literal":
        j += 1
    else:
        return j + 1
    # Postfix: calls, subscripts, member access.
    while j < len(toks):
        t = toks[j].text
        if t in ("(", "[") or (t == "{" and toks[j - 1].kind == "ident"):
            j = match(toks, j) + 1
        elif t in (".", "->") and j + 1 < len(toks):
            if toks[j + 1].text == "template":
                j += 1
            _, j = qualified_name(toks, j + 1)
        elif t in ("++", "--"):
            j += 1
        else:
            break
    return j


# --- statements ---

CONTROL = ("if", "while", "for", "switch", "catch")
LAMBDA_SPECIFIERS = ("mutable", "constexpr", "consteval", "noexcept", "static")


def open_of(toks, close, missing=0):
    """Index of the bracket opening the one that closes at `close` (`missing`
    when there is none)."""
    depth = 0
    for k in range(close, -1, -1):
        t = toks[k].text
        if t in (")", "]", "}"):
            depth += 1
        elif t in OPEN:
            depth -= 1
            if depth == 0:
                return k
    return missing


def brace_kind(toks, k):
    """What the `{` at k opens: "block" (a body or compound statement),
    "lambda" (a lambda's body) or "list" (a braced initialiser)."""
    prev = toks[k - 1] if k > 0 else None
    if prev is None or prev.text in (";", "{", "}", ":", "else", "do", "try"):
        return "block"
    if prev.text == "]":
        return "lambda"
    # Back over a trailing return type and specifiers to a `)`.
    j = k - 1
    arrow = None
    while j >= 0 and toks[j].text not in (";", "{", "}", "(", "=", ","):
        if toks[j].text == "->":
            arrow = j
            break
        if toks[j].text in (")", "]"):
            break
        j -= 1
    j = arrow - 1 if arrow is not None else k - 1
    while j >= 0 and (toks[j].text in LAMBDA_SPECIFIERS or toks[j].text in ("const", "override", "final")):
        j -= 1
    if j >= 0 and toks[j].text == ")":
        o = open_of(toks, j)
        if o > 0 and toks[o - 1].text == "noexcept":
            j = o - 2
            while j >= 0 and toks[j].text in LAMBDA_SPECIFIERS:
                j -= 1
            if j < 0 or toks[j].text != ")":
                return "block"
            o = open_of(toks, j)
        return "lambda" if o > 0 and toks[o - 1].text == "]" else "block"
    if j >= 0 and toks[j].text == "]" and j != k - 1:
        return "lambda"  # `[x] mutable {`
    if prev.kind == "ident" and k >= 2 and toks[k - 2].text in ("struct", "class", "union", "enum", "namespace"):
        return "block"
    return "list"


def statement_of(toks, i):
    """(lo, hi): the full expression or statement holding the token at i; a
    lambda body starts statements of its own, a control header's condition
    is one of its own."""
    k = i - 1
    lo = 0
    header = False
    while k >= 0:
        t = toks[k].text
        if t == ";":
            lo = k + 1
            break
        if t in (")", "]"):
            o = open_of(toks, k)
            if t == ")" and o > 0 and toks[o - 1].text in CONTROL:
                lo = k + 1
                break
            k = o - 1
            continue
        if t == "}":
            o = open_of(toks, k)
            if brace_kind(toks, o) == "block":
                lo = k + 1
                break
            k = o - 1
            continue
        if t == "{":
            if brace_kind(toks, k) != "list":
                lo = k + 1
                break
        if t == "(" and k > 0 and toks[k - 1].text in CONTROL:
            lo, header = k + 1, True
            break
        if t in ("else", "do") or (t == ":" and k > 0 and toks[k - 1].text == "default"):
            lo = k + 1
            break
        k -= 1
    # Forward to the `;`, or to the bracket that closes the enclosing one.
    j = lo
    while j < len(toks):
        t = toks[j].text
        if t == ";":
            break
        if t in OPEN:
            if t == "{" and brace_kind(toks, j) == "block":
                break  # `if (x) co_await f(); else {` cannot happen; a body ends it
            j = match(toks, j) + 1
            continue
        if t in (")", "]", "}"):
            break
        j += 1
    return lo, min(j, len(toks))


class Finder:
    def __init__(self, path, toks):
        self.path, self.toks = path, toks
        self.found = []

    def report(self, tok, kind, text):
        self.found.append((self.path, tok.line, kind, text))

    def snippet(self, lo, hi, limit=60):
        s = ""
        for t in self.toks[lo:hi]:
            tight = t.text in ("(", ")", ",", ".", ";", "]", "[", "::", "->", "<", ">") or s.endswith(
                ("(", "[", ".", "::", "->", "<", "!", "*"))
            s += (t.text if tight or not s else " " + t.text) + (" " if t.text == "," else "")
        return s if len(s) <= limit else s[: limit - 3] + "..."

    # A call argument toks[lo:hi]: the first reason it makes a temporary.
    def argument_temporary(self, lo, hi):
        toks = self.toks
        j = lo
        while j < hi:
            t = toks[j]
            if t.text == "co_await":
                j = operand_end(toks, j + 1)  # checked as an operand of its own
                continue
            if t.text == "[":
                lam = lambda_end(toks, j)
                if lam:
                    (clo, chi), end = lam
                    if captures_by_value(toks, clo, chi):
                        return "a lambda capturing by value"
                    j = end + 1
                    continue
                j = match(toks, j) + 1
                continue
            if t.text == "{":
                return "a braced temporary"
            if t.text == "?":
                return "a conditional operator"
            if t.kind == "ident" or t.text == "::":
                name, k = qualified_name(toks, j)
                if k < hi and toks[k].text in ("(", "{"):
                    close = match(toks, k)
                    if name in REFERENCE_CALLS:
                        inner = self.argument_temporary(k + 1, close)
                        if inner:
                            return inner
                        j = close + 1
                        continue
                    if name in TRIVIAL_CALLS:
                        j = close + 1
                        continue
                    what = "construction" if toks[k].text == "{" else "call"
                    return f"a {what} `{self.snippet(j, close + 1)}`"
                j = max(k, j + 1)
                continue
            if t.text == "(":
                close = match(toks, j)
                if close + 1 < hi and toks[close + 1].text == "(":
                    return f"a call `{self.snippet(j, match(toks, close + 1) + 1)}`"
                inner = self.argument_temporary(j + 1, close)
                if inner:
                    return inner
                j = close + 1
                continue
            j += 1
        return None

    # Every call and lambda in the operand toks[lo:hi] (lambda bodies skipped).
    def check_operand(self, lo, hi, await_tok):
        self.scan(lo, hi, in_operand=True)

    # The rest of the statement toks[lo:hi] around its `co_await` operands
    # (checked on their own): a lambda capturing by value, or a call argument
    # that makes a temporary, anywhere in it. A conditional operator outside
    # an operand chooses no awaitable and is left alone.
    def check_statement(self, lo, hi):
        self.scan(lo, hi, in_operand=False)

    def scan(self, lo, hi, in_operand):
        toks = self.toks
        place = ("inside a `co_await` operand" if in_operand
                 else "in a statement that holds a `co_await`")
        call = "an awaited call" if in_operand else "a call in a statement that holds a `co_await`"
        j = lo
        while j < hi:
            t = toks[j]
            if t.text == "co_await":
                j = j + 1 if in_operand else operand_end(toks, j + 1)
                continue
            if in_operand and t.text == "?":
                self.report(t, "conditional", "a conditional operator chooses what `co_await` awaits: "
                                              "pick the awaitable into a named local first")
            if t.text == "[":
                lam = lambda_end(toks, j)
                if lam:
                    (clo, chi), end = lam
                    if captures_by_value(toks, clo, chi):
                        self.report(t, "lambda", f"a lambda capturing by value {place}: "
                                                 "bind it to a named local first")
                    j = end + 1
                    continue
            if t.text in ("(", "{") and j > lo and (toks[j - 1].kind == "ident" or toks[j - 1].text in (">", ")", "]")):
                close = match(toks, j)
                for a, b in split_top(toks, j + 1, close):
                    why = self.argument_temporary(a, b)
                    if why:
                        self.report(toks[a], "temporary",
                                    f"{why} in the argument `{self.snippet(a, b)}` of {call}: "
                                    "bind it to a named local first")
            j += 1

    def check_awaits(self):
        toks = self.toks
        statements = set()
        for i, t in enumerate(toks):
            if t.text == "co_await":
                self.check_operand(i + 1, operand_end(toks, i + 1), t)
                statements.add(statement_of(toks, i))
        for lo, hi in sorted(statements):
            self.check_statement(lo, hi)

    # --- default arguments ---

    def awaitable_type_end(self, i, aliases):
        """For a type starting at i, the index after it when it is an
        awaitable (or an alias of one); else None."""
        toks = self.toks
        j = i
        if toks[j].text == "typename":
            j += 1
        name, k = qualified_name(toks, j)
        last = name.rsplit("::", 1)[-1] if name else ""
        if last == "awaitable" and k < len(toks) and toks[k - 1].text != ">" and toks[k].text == "<":
            a = match_angle(toks, k)
            return None if a is None else a + 1
        if last == "awaitable" and toks[k - 1].text == ">":
            return k
        if last in aliases:
            if k < len(toks) and toks[k].text == "<":
                a = match_angle(toks, k)
                return None if a is None else a + 1
            return k
        return None

    def check_params(self, open_idx, what):
        toks = self.toks
        close = match(toks, open_idx)
        for a, b in split_top(toks, open_idx + 1, close):
            depth_eq = [j for j in range(a, b) if toks[j].text == "="]
            # `=` inside brackets of the parameter belongs to its type or value.
            for j in depth_eq:
                if self.top_level(a, j):
                    self.report(toks[j], "default-argument",
                                f"default argument `{self.snippet(a, b)}` on {what} returning an awaitable: "
                                "give an overload without the parameter")
                    break

    def top_level(self, lo, j):
        toks = self.toks
        k = lo
        while k < j:
            if toks[k].text in OPEN:
                e = match(toks, k)
                if e >= j:
                    return False
                k = e + 1
                continue
            if toks[k].text == "<":
                e = match_angle(toks, k)
                if e is not None and e >= j:
                    return False
                if e is not None:
                    k = e + 1
                    continue
            k += 1
        return True

    def check_defaults(self, aliases):
        toks = self.toks
        n = len(toks)
        for i, t in enumerate(toks):
            # Leading return type: `awaitable<..> name(params)`, the type
            # taken from the start of its qualified name.
            if t.kind != "ident" or (i > 0 and toks[i - 1].text == "::"):
                continue
            end = self.awaitable_type_end(i, aliases)
            if end is None or end >= n:
                continue
            name, k = qualified_name(toks, end)
            if name and k < n and toks[k].text == "(":
                self.check_params(k, f"`{name}`")
        for i, t in enumerate(toks):
            if t.text != "->" or i + 1 >= n:
                continue
            if self.awaitable_type_end(i + 1, aliases) is None:
                continue
            j = i - 1
            while j >= 0 and (toks[j].kind == "ident" and toks[j].text in (
                    "mutable", "constexpr", "consteval", "noexcept", "const", "volatile", "override", "final",
                    "static") or toks[j].text in ("&", "&&")):
                j -= 1
            if j >= 0 and toks[j].text == ")":
                # noexcept(...) between the parameters and the arrow.
                k = self.open_of(j)
                if k is not None and k > 0 and toks[k - 1].text == "noexcept":
                    j = k - 2
                    while j >= 0 and toks[j].kind == "ident" and toks[j].text in ("mutable", "constexpr", "const"):
                        j -= 1
                if j >= 0 and toks[j].text == ")":
                    k = self.open_of(j)
                    if k is not None:
                        self.check_params(k, "a function")

    def open_of(self, close):
        return open_of(self.toks, close, None)


def aliases_of(toks):
    """Names declared as aliases of an awaitable (`using X = awaitable<..>;`)."""
    out = set()
    for i, t in enumerate(toks):
        if t.text == "using" and i + 3 < len(toks) and toks[i + 1].kind == "ident" and toks[i + 2].text == "=":
            j = i + 3
            if toks[j].text == "typename":
                j += 1
            name, k = qualified_name(toks, j)
            if name.rsplit("::", 1)[-1] == "awaitable":
                out.add(toks[i + 1].text)
    return out


def sources(root):
    for d in SOURCE_DIRS:
        base = os.path.join(root, d)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(x for x in dirnames if not x.startswith(("build", ".")) and x != "node_modules")
            for f in sorted(filenames):
                if f.endswith(EXTENSIONS):
                    yield os.path.join(dirpath, f)


def check_texts(texts):
    """texts: [(path, text)] -> findings [(path, line, kind, message)]."""
    parsed = [(p, tokenize(t)) for p, t in texts]
    aliases = set()
    for _, toks in parsed:
        aliases |= aliases_of(toks)
    found = []
    for path, toks in parsed:
        f = Finder(path, toks)
        f.check_awaits()
        f.check_defaults(aliases)
        found.extend(f.found)
    return sorted(set(found), key=lambda x: (x[0], x[1], x[2], x[3]))


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    texts = []
    for path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            texts.append((os.path.relpath(path, root), f.read()))
    found = check_texts(texts)
    for path, line, kind, text in found:
        print(f"{path}:{line}: {kind}: {text}")
    if found:
        print(f"{len(found)} finding(s): g++ 12 destroys such temporaries twice "
              "(see tests/lint/coroutine_temporaries.py)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
