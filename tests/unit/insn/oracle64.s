# Instructions whose lengths the decoder must match in 64-bit mode; the
# test decodes the assembled bytes and compares with objdump's split.
        .intel_syntax noprefix
        .text
        # port I/O, plain and string
        in al, dx
        in ax, dx
        in eax, dx
        out dx, al
        out dx, ax
        out dx, eax
        in al, 0x70
        in eax, 0x71
        out 0x80, al
        out 0x80, ax
        insb
        insw
        insd
        outsb
        outsw
        outsd
        rep insb
        rep insw
        rep outsd
        addr32 rep outsb
        # moves to and from memory
        mov eax, [rip + 0x1234]
        mov [rax], ecx
        mov rax, [rbx + rcx*8 + 0x10]
        mov [rsp + 0x110], rdx
        mov r12d, [r13]
        mov r8, [r12 + r13*4]
        mov byte ptr [rbp - 8], 0x12
        mov word ptr [rax], 0x1234
        mov dword ptr [rsp + 0x100], 0x12345678
        mov qword ptr [rax + rbx], -1
        mov ax, [rbx]
        mov eax, [eax]
        mov eax, [ebp + esi*2 + 0x44444444]
        mov rax, fs:[0x28]
        mov gs:[rax], bl
        movabs rax, 0x1122334455667788
        movabs al, [0x1122334455667788]
        movabs eax, [0x1122334455667788]
        movabs [0x1122334455667788], rax
        mov eax, 0x12345678
        mov ax, 0x1234
        mov r9b, 7
        movzx eax, byte ptr [rsi]
        movsx rax, word ptr [rdi + 2]
        movsxd rax, dword ptr [rdx]
        mov cr3, rax
        mov rax, cr4
        # control and debug registers with mod other than 3: still the
        # register form, no SIB byte or displacement
        .byte 0x0f, 0x22, 0xa3
        .byte 0x0f, 0x20, 0x40
        .byte 0x0f, 0x21, 0x84
        .byte 0x0f, 0x23, 0x04
        # string moves
        movsb
        movsw
        movsd
        movsq
        rep movsb
        rep movsq
        cmpsb
        stosq
        lodsb
        scasd
        # instructions the exception handler emulates
        cpuid
        rdtsc
        rdtscp
        rdmsr
        wrmsr
        vmmcall
        monitor
        mwait
        wbinvd
        invd
        # general integer forms
        push rax
        push r15
        pop rbx
        push 0x12
        push 0x12345678
        pushw 0x1234
        pushw 0x12
        call .+0x100
        jmp .+0x10
        jmp .+0x1000
        je .+0x10
        jne .+0x1000
        loop .+0x10
        jrcxz .+0x10
        call qword ptr [rax]
        jmp qword ptr [rip + 0x10]
        push qword ptr [rbx + 8]
        ret
        ret 8
        enter 0x10, 1
        leave
        int3
        int 0x80
        lea rax, [rip + 0x1000]
        lock cmpxchg [rdi], ecx
        lock xadd qword ptr [rdi], rax
        xchg rax, rcx
        imul eax, ecx, 0x10
        imul rax, [rcx], 0x12345678
        test byte ptr [rax], 0x55
        test dword ptr [rax], 0x55555555
        test word ptr [rax], 0x5555
        not dword ptr [rax]
        neg rcx
        shl eax, 4
        shr rdx, cl
        rol byte ptr [rax], 1
        add eax, 0x12345678
        add ax, 0x1234
        add al, 0x12
        add rcx, 0x12
        add word ptr [rax], 0x1234
        sub qword ptr [rax + 8], 0x12345678
        cmp byte ptr [rip + 0x10], 0x7f
        inc dword ptr [rax]
        dec r10
        bt eax, 3
        bts qword ptr [rax], 63
        shld eax, ecx, 5
        shrd rax, rcx, cl
        bswap r11d
        cmovne rax, [rsp]
        sete al
        popcnt rax, rcx
        tzcnt eax, [rdx]
        lzcnt ecx, ecx
        crc32 eax, byte ptr [rsi]
        movbe eax, [rdi]
        xbegin .+0x100
        xabort 0x11
        endbr64
        rdrand rax
        rdseed ecx
        rdpid rax
        clflush [rax]
        clflushopt [rax]
        clwb [rax]
        lfence
        mfence
        fxsave [rax]
        xsave [rcx]
        xrstors [rcx]
        prefetcht0 [rax]
        prefetchw [rax]
        nop
        nop dword ptr [rax]
        nop word ptr [rax + rax*1 + 0]
        pause
        hlt
        ud2
        ud1 eax, [rax]
        syscall
        sysretq
        swapgs
        lgdt [rax]
        lidt [rax + 8]
        invlpg [rbx]
        sldt eax
        ltr ax
        fld qword ptr [rax]
        fadd st, st(1)
        fnstsw ax
        cwde
        cqo
        pushfq
        popfq
        sahf
        hlt
        # SSE, SSE2-4, with their prefixes and immediates
        movaps xmm0, xmm1
        movups xmm0, [rax]
        movupd xmm0, [rax]
        movss xmm0, [rax]
        movsd xmm0, [rax]
        movdqa xmm1, [rip + 0x10]
        movdqu xmm8, [r8]
        pshufd xmm0, xmm1, 0x1b
        pshuflw xmm0, xmm1, 0x1b
        pshufw mm0, mm1, 0x1b
        cmpps xmm0, xmm1, 3
        cmpsd xmm0, xmm1, 3
        pinsrw xmm0, eax, 2
        pextrw eax, xmm0, 2
        shufps xmm0, xmm1, 0x44
        psrlw xmm0, 3
        psrad mm1, 3
        psrldq xmm2, 4
        pslldq xmm2, 4
        paddd mm0, mm1
        pxor xmm0, xmm0
        cvtsi2sd xmm0, rax
        cvttss2si eax, xmm1
        movq rax, xmm0
        movd xmm0, eax
        emms
        pshufb xmm0, [rax]
        pmovzxbd xmm0, xmm1
        sha256rnds2 xmm1, xmm2
        aesenc xmm0, xmm1
        palignr xmm0, xmm1, 4
        roundps xmm0, xmm1, 1
        pextrd eax, xmm1, 1
        pclmulqdq xmm0, xmm1, 0x10
        ldmxcsr [rax]
        stmxcsr [rax]
        # VEX
        vzeroupper
        vzeroall
        vaddps ymm0, ymm1, ymm2
        vaddps ymm0, ymm1, [rax + 0x20]
        vmovdqu ymm8, [r9]
        vpshufd ymm0, ymm1, 0x1b
        vpsrlw xmm0, xmm1, 3
        vpslldq ymm0, ymm1, 8
        vpermq ymm0, ymm1, 0x4e
        vpblendd ymm0, ymm1, ymm2, 0x0f
        vpshufb xmm0, xmm1, xmm2
        vfmadd231ps ymm0, ymm1, [rax]
        vbroadcastss ymm0, [rax]
        vldmxcsr [rax]
        vmovq xmm0, rax
        andn eax, ebx, ecx
        andn rax, rbx, [rcx]
        blsr eax, ecx
        blsi rax, [rdx]
        blsmsk ecx, edx
        bzhi eax, ebx, ecx
        pdep rax, rbx, rcx
        shlx eax, ebx, ecx
        rorx eax, ebx, 5
        vextracti128 xmm0, ymm1, 1
        vinserti128 ymm0, ymm1, xmm2, 1
        # EVEX
        vaddps zmm0, zmm1, zmm2
        vaddps zmm0{k1}{z}, zmm1, [rax + 0x40]
        vpaddd zmm0, zmm1, dword ptr [rax]{1to16}
        vmovdqu64 zmm1, [rax + 0x1000]
        vpternlogd zmm0, zmm1, zmm2, 0xff
        vcvttps2udq zmm0, zmm1
        vcvttpd2udq ymm0, zmm1
        vprold zmm0, zmm1, 3
        vpsrlq zmm0, zmm1, 3
        vpermi2d zmm0, zmm1, zmm2
        kmovw k1, k2
        vpcmpeqd k1, zmm0, zmm1
        vgatherdps zmm0{k1}, [rax + zmm1*4]
        vscatterdps [rax + zmm1*4]{k1}, zmm0
        vaddph zmm0, zmm1, zmm2
        vfmadd132ph zmm0, zmm1, zmm2
        kmovb k1, k2
        kmovd k1, eax
        kmovq k1, [rax]
        kandw k1, k2, k3
        kortestw k1, k2
        kunpckbw k1, k2, k3
        cmovg eax, ecx
        setne byte ptr [rax]
        vpermilps xmm0, xmm1, xmm2
        vtestps ymm0, ymm1
        vpsrlvd ymm0, ymm1, ymm2
        vpgatherdd ymm0, [rax + ymm1*4], ymm2
        vfmadd213sd xmm0, xmm1, [rax]
        vpbroadcastb ymm0, xmm1
        vpblendmd zmm0{k1}, zmm1, zmm2
        vpermt2d zmm0, zmm1, zmm2
        vpconflictd zmm0, zmm1
        vpcompressd [rax]{k1}, zmm0
        vpabsq zmm0, zmm1
        vptestmd k1, zmm0, zmm1
        vrcp14ps zmm0, zmm1
        vpmultishiftqb zmm0, zmm1, zmm2
        pblendvb xmm0, xmm1
        ptest xmm0, xmm1
        pminud xmm0, [rax]
        adcx eax, ecx
        adox rax, [rcx]
        sarx eax, ebx, ecx
        mulx eax, ebx, ecx
        bextr eax, ebx, ecx
