// The one source of testpch, the target that precompiles the test programs' headers: nothing of its own.
